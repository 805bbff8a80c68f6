// The drawer: agent sessions and where picks go, recent picks, saved
// links, linked machines, settings and the account, and the question of
// which session takes a pick. Everything comes from the hub (through the
// app) and from the app's own actions; pushes update only what they
// change.
(function () {
  "use strict";

  const { el, icon, text, act, KeyedList, ago, expiry, chords, glyphs, chordWords, MODS, iso, name, fsi, line, joined } = kst;
  const $ = (id) => document.getElementById(id);
  const HUB_DOWN = "Kestrine’s hub isn’t running";
  const TABS = ["sessions", "picks", "saves", "machines", "settings"];
  const AGENT_NAMES = { claude: "Claude Code", pi: "pi", opencode: "opencode" };

  const state = {
    hubUp: null,
    browsers: 0,
    version: "",
    sessions: [],
    settings: {},
    targets: null,
    account: null,
    login: null,
    agents: null,
    relay: null,
    tab: "sessions",
    open: true,
    choices: [],
    openedForChoice: false,
    // The questions told of in the line on lost picks, while it shows:
    // [{c, why}], why "hub" (the hub stopped) or "waited" (it stopped
    // waiting for the answer).
    lost: [],
    lostSeen: false,
  };
  const timers = { status: 0, login: 0, picks: 0, account: 0 };

  // Every hub request goes through here: a request refused because the
  // hub is down shows the banner, whatever asked.
  function ask(op, payload) {
    return host.ask(op, payload).catch((e) => {
      if (e && e.message === HUB_DOWN) setHub(false);
      throw e;
    });
  }

  // ---- The hub ----

  // What a request refused for want of the hub said: it goes when the
  // hub is back.
  const HUB_GONE = [HUB_DOWN, "hub connection closed"];

  function setHub(up) {
    const was = state.hubUp;
    state.hubUp = up;
    if (!up) dropHubChoices();
    if (up) {
      for (const e of document.querySelectorAll(".err, [role=alert]")) {
        if (HUB_GONE.includes(e.textContent)) text(e, "");
      }
    }
    $("hub-banner").hidden = up !== false;
    const dot = $("hub-dot");
    dot.className = "status-dot " + (up ? "up" : up === false ? "down" : "");
    dot.setAttribute("aria-label", up ? "The hub is running" : up === false ? HUB_DOWN : "Connecting to the hub");
    dot.title = dot.getAttribute("aria-label");
    if (up && was !== true) loadAll();
    renderAbout();
  }

  function loadAll() {
    loadSessions();
    loadSettings();
    loadSaves();
    loadPicks();
    loadAccount();
    loadMachines();
    refreshTab(state.tab);
  }

  // ---- Tabs ----

  // A section of the settings opens as the settings, scrolled to it.
  const SECTIONS = { account: "account-head", voice: "voice-head" };
  function showTab(name, focus) {
    const section = SECTIONS[name];
    if (section) name = "settings";
    if (!TABS.includes(name)) return;
    // A refused chord is about the settings on screen: gone with them.
    if (state.tab === "settings" && name !== "settings") text($("hotkeys-error"), "");
    if (name !== "settings") clearTimeout(timers.account);
    state.tab = name;
    for (const t of TABS) {
      const on = t === name;
      const tab = $("tab-" + t);
      tab.setAttribute("aria-selected", String(on));
      tab.tabIndex = on ? 0 : -1;
      $("panel-" + t).hidden = !on;
    }
    kst.refit($("panel-" + name));
    if (focus) $("tab-" + name).focus();
    if (section) $(section).scrollIntoView({ block: "start" });
    refreshTab(name);
    pollStatus();
  }

  function refreshTab(name) {
    if (name === "sessions") loadTargets();
    else if (name === "picks") loadPicks();
    else if (name === "machines") loadStatus();
    else if (name === "settings") {
      loadAccount();
      loadAgents();
      loadAbout();
    }
  }

  $("tabs").addEventListener("click", (e) => {
    const b = e.target.closest("[data-tab]");
    if (b) showTab(b.dataset.tab);
  });
  $("tabs").addEventListener("keydown", (e) => {
    const at = TABS.indexOf(state.tab);
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: TABS.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    showTab(TABS[(to + TABS.length) % TABS.length], true);
  });

  // ---- Sessions ----

  // The project and the branch: a linked machine's words.
  function sessionLine(s) {
    return joined([s.project, s.branch], " · ", name);
  }

  const sessionList = new KeyedList($("sessions"), {
    key: (s) => s.id,
    empty: $("sessions-empty"),
    make() {
      const li = el("li");
      const every = el("button", { class: "small", "aria-pressed": "false" }, "Every pick");
      const err = el("div", { class: "err", role: "alert" });
      li._ = {
        dot: el("span", { class: "dot" }),
        title: el("span", { class: "title ellipsis" }),
        harness: el("span", { class: "muted small row" }),
        sub: el("div", { class: "sub ellipsis" }),
        gets: el("div", { class: "sub" }),
        every,
        err,
      };
      every.addEventListener("click", () => {
        const id = li.dataset.key;
        const on = state.settings.everything === id;
        act(every, err, () => setSettings({ everything: on ? null : id }));
      });
      li.append(
        li._.dot,
        el("div", { class: "grow" }, el("div", { class: "row" }, li._.title, li._.harness), li._.sub, li._.gets, err),
        el("div", { class: "actions" }, every),
      );
      return li;
    },
    update(li, s) {
      const u = li._;
      const colour = "dot " + (s.color || "grey");
      if (u.dot.className !== colour) u.dot.className = colour;
      u.dot.title = s.color || "";
      kst.fitName(u.title, s.label || s.id, "sessions");
      if (u.harness.dataset.h !== s.harness) {
        u.harness.dataset.h = s.harness || "";
        u.harness.replaceChildren(icon(s.harness), s.harness ? name(s.harness) : "");
      }
      line(u.sub, sessionLine(s));
      kst.wholeLine(u.sub);
      const every = state.settings.everything === s.id;
      u.every.setAttribute("aria-pressed", String(every));
      u.every.setAttribute("aria-label", (every ? "Stop sending every pick to " : "Send every pick to ") + fsi(s.label || s.id));
      const apps = (state.targets && state.targets.apps || []).filter((a) => a.owner === s.id).map((a) => a.name);
      line(u.gets, every ? "Gets every pick" : apps.length ? ["Gets picks from ", joined(apps, ", ", name)] : "");
    },
  });

  function renderSessions(list) {
    state.sessions = Array.isArray(list) ? list.filter((s) => s && typeof s.id === "string") : [];
    sessionList.set(state.sessions);
    renderRoutes();
    renderEverything();
  }

  function loadSessions() {
    ask("sessions").then(renderSessions, (e) => line($("sessions-error"), iso(e.message)));
  }

  // ---- Routes: which session each app's picks go to ----

  function sessionName(id) {
    if (id === "clipboard") return "Clipboard";
    const s = state.sessions.find((x) => x.id === id);
    return s ? s.label : null;
  }

  // A session's name as its select shows it: sessions whose projects
  // share a long beginning are told apart where they differ.
  function sessionRows() {
    return state.sessions.map((s) => [s.id, s.label || s.id, true]);
  }

  function routeOptions(select, owner) {
    const rows = [["", "Ask each time"], ["clipboard", "Clipboard"], ...sessionRows()];
    if (owner && !rows.some(([v]) => v === owner)) rows.push([owner, "An ended session"]);
    kst.selectOptions(select, rows, owner || "");
  }

  const routeList = new KeyedList($("routes"), {
    key: (a) => a.bundleId,
    empty: $("routes-empty"),
    make() {
      const li = el("li", { class: "route" });
      const select = el("select");
      const forget = el("button", { class: "link small" }, "Forget");
      const err = el("div", { class: "err", role: "alert" });
      li._ = { img: el("img", { class: "app-icon", alt: "" }), name: el("div", { class: "title ellipsis" }), note: el("div", { class: "sub" }), select, forget, err };
      const route = (control, session) => {
        const payload = { bundleId: li.dataset.key };
        if (session) payload.session = session;
        return act(control, err, () => host.ask("app:route", payload).then(loadTargets));
      };
      select.addEventListener("change", () => route(select, select.value));
      forget.addEventListener("click", () => route(forget, null));
      // Worked by keys again before the app answered, the select shows
      // the route the app has once it answers the last.
      select._settle = () => {
        const a = routeList.get(li.dataset.key);
        routeOptions(select, a && a.owner);
      };
      li.append(li._.img, el("div", { class: "grow" }, li._.name, li._.note, err), el("div", { class: "actions" }, select, forget));
      return li;
    },
    update(li, a) {
      const u = li._;
      if (a.icon && u.img.getAttribute("src") !== a.icon) u.img.src = a.icon;
      u.img.hidden = !a.icon;
      line(u.name, name(a.name || a.bundleId));
      kst.wholeLine(u.name);
      const front = state.targets && state.targets.bundleId === a.bundleId;
      text(u.note, front ? "In front when the drawer opened" : "");
      u.select.setAttribute("aria-label", "Picks from " + fsi(a.name || a.bundleId) + " go to");
      routeOptions(u.select, a.owner);
      u.forget.hidden = !a.owner;
      u.forget.setAttribute("aria-label", "Forget where picks from " + fsi(a.name || a.bundleId) + " go");
    },
  });

  function renderRoutes() {
    const apps = (state.targets && state.targets.apps) || [];
    routeList.set(apps);
    for (const s of state.sessions) {
      const row = sessionList.rows.get(s.id);
      if (row) sessionList.update(row, s);
    }
  }

  function loadTargets() {
    return host.ask("app:targets").then((t) => {
      state.targets = t && typeof t === "object" ? t : null;
      text($("routes-error"), "");
      renderRoutes();
    }, (e) => line($("routes-error"), iso(e.message)));
  }

  // ---- Picks ----

  function pickTitle(p) {
    if (p.kind === "narration") return p.text || "An empty narration";
    return p.name || p.tag || "An element";
  }
  // A desktop pick's tag is its accessibility role run together
  // ("statictext"): said in words where the role is a known one.
  const ROLE_WORDS = {
    statictext: "text", textfield: "text field", textarea: "text area", securetextfield: "password field",
    popupbutton: "pop-up button", menubutton: "menu button", menuitem: "menu item", menubaritem: "menu item",
    checkbox: "checkbox", radiobutton: "radio button", combobox: "combo box", scrollarea: "scroll area",
    tabgroup: "tab group", radiogroup: "radio group", splitgroup: "split group", disclosuretriangle: "disclosure triangle",
    valueindicator: "value indicator", progressindicator: "progress indicator", busyindicator: "busy indicator",
    levelindicator: "level indicator", colorwell: "colour well", webarea: "web area", outline: "outline list",
  };
  // The tag, the session and where it was picked are the pick's words.
  function pickSub(p) {
    const picks = p.picks === 1 ? "1 pick" : p.picks > 1 ? p.picks + " picks" : "";
    const parts = p.kind === "narration"
      ? [picks ? "narration with " + picks : "narration"]
      : [p.tag && (ROLE_WORDS[p.tag] || name(p.tag))];
    for (const words of [p.session || p.to, p.where]) if (words) parts.push(name(words));
    parts.push(ago(p.createdAt));
    return joined(parts, " · ");
  }
  function webLink(p) {
    const u = p.viewUrl || p.url;
    return typeof u === "string" && /^https?:\/\//i.test(u) ? u : "";
  }

  function thumbNode(u, src, fallback) {
    const ok = typeof src === "string" && src.startsWith("data:image/");
    if (ok) {
      if (u.thumb.tagName !== "IMG") {
        const img = el("img", { class: "thumb", alt: "", decoding: "async", loading: "lazy" });
        u.thumb.replaceWith(img);
        u.thumb = img;
      }
      if (u.thumb.getAttribute("src") !== src) u.thumb.src = src;
    } else if (u.thumb.tagName === "IMG" || !u.thumb.firstChild) {
      const box = el("span", { class: "thumb" }, icon(fallback));
      u.thumb.replaceWith(box);
      u.thumb = box;
    }
  }

  const pickList = new KeyedList($("picks"), {
    key: (p) => p.id,
    empty: $("picks-empty"),
    make() {
      const li = el("li");
      const copy = el("button", { class: "icon" }, icon("copy"));
      const open = el("button", { class: "icon" }, icon("open"));
      const err = el("div", { class: "err", role: "alert" });
      li._ = { thumb: el("span", { class: "thumb" }), title: el("div", { class: "title ellipsis" }), sub: el("div", { class: "sub ellipsis" }), note: el("div", { class: "sub ok" }), copy, open, err };
      copy.addEventListener("click", () => {
        act(copy, err, async () => {
          const r = await ask("pick_text", { pick: li.dataset.key });
          await host.ask("app:copy", { text: (r && r.text) || "" });
          flash(li._.note, "Copied");
        });
      });
      open.addEventListener("click", () => {
        const p = pickList.get(li.dataset.key);
        act(open, err, () => host.ask("app:open", { url: p ? webLink(p) : "" }));
      });
      li.append(li._.thumb, el("div", { class: "grow" }, li._.title, li._.sub, li._.note, err), el("div", { class: "actions" }, copy, open));
      return li;
    },
    update(li, p) {
      const u = li._;
      thumbNode(u, p.thumb, p.kind === "narration" ? "mic" : "image");
      line(u.title, name(pickTitle(p)));
      u.title.title = fsi(pickTitle(p));
      line(u.sub, pickSub(p));
      kst.wholeLine(u.sub);
      u.copy.setAttribute("aria-label", "Copy " + fsi(pickTitle(p).slice(0, 60)));
      u.copy.title = "Copy";
      u.open.hidden = !webLink(p);
      u.open.setAttribute("aria-label", "Open the link of " + fsi(pickTitle(p).slice(0, 60)));
      u.open.title = "Open";
    },
  });

  function flash(node, words) {
    text(node, words);
    clearTimeout(node._t);
    node._t = setTimeout(() => text(node, ""), 1800);
  }

  function loadPicks() {
    ask("recent_picks").then((r) => {
      text($("picks-error"), "");
      pickList.set(Array.isArray(r && r.picks) ? r.picks.filter((p) => p && p.id !== undefined) : []);
    }, (e) => line($("picks-error"), iso(e.message)));
  }
  // A burst of `picks` pushes asks once.
  function picksChanged() {
    clearTimeout(timers.picks);
    timers.picks = setTimeout(loadPicks, 150);
  }

  // ---- Saved links ----

  function saveTitle(s) {
    return s.title || s.name || s.host || s.url || s.viewUrl || "A saved element";
  }

  const saveList = new KeyedList($("saves"), {
    key: (s) => String(s.id),
    empty: $("saves-empty"),
    make() {
      const li = el("li");
      const copy = el("button", { class: "icon", title: "Copy the link" }, icon("copy"));
      const open = el("button", { class: "icon", title: "Open the link" }, icon("open"));
      const del = el("button", { class: "icon", title: "Delete" }, icon("trash"));
      const err = el("div", { class: "err", role: "alert" });
      const bar = el("span");
      const progress = el("div", { class: "progress", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100" }, el("div", { class: "bar" }, bar), el("span", { class: "sub" }));
      const confirm = el("div", { class: "confirm", hidden: true },
        el("button", { class: "danger small" }, "Delete link"),
        el("button", { class: "small" }, "Only remove here"),
        el("button", { class: "link small" }, "Cancel"));
      li._ = { thumb: el("span", { class: "thumb" }), title: el("div", { class: "title ellipsis" }), sub: el("div", { class: "sub ellipsis" }), status: el("div", { class: "sub" }), note: el("div", { class: "sub ok" }), progress, bar, copy, open, del, confirm, err };
      const id = () => li.dataset.key;
      const link = () => {
        const s = saveList.get(id());
        return (s && s.viewUrl) || "";
      };
      copy.addEventListener("click", () => act(copy, err, async () => {
        await host.ask("app:copy", { text: link() });
        flash(li._.note, "Link copied");
      }));
      open.addEventListener("click", () => act(open, err, () => host.ask("app:open", { url: link() })));
      const [yes, local, no] = confirm.children;
      del.addEventListener("click", () => {
        confirm.hidden = false;
        yes.focus();
      });
      no.addEventListener("click", () => {
        confirm.hidden = true;
        del.focus();
      });
      yes.addEventListener("click", () => act(yes, err, async () => {
        const r = await ask("saves_delete", { ids: [id()] });
        const failed = r && Array.isArray(r.failed) ? r.failed.find((f) => String(f.id) === id()) : null;
        if (failed) throw new Error("The link wasn’t deleted: " + failed.error);
        saveList.remove(id());
      }));
      local.addEventListener("click", () => act(local, err, async () => {
        await ask("saves_remove", { ids: [id()] });
        saveList.remove(id());
      }));
      li.append(li._.thumb,
        el("div", { class: "grow" }, li._.title, li._.sub, progress, li._.status, li._.note, confirm, err),
        el("div", { class: "actions" }, copy, open, del));
      // What the share server answered may run long.
      kst.clamp(li._.status);
      kst.clamp(err);
      return li;
    },
    update(li, s) {
      const u = li._;
      thumbNode(u, s.thumb, "image");
      line(u.title, name(saveTitle(s)));
      u.title.title = fsi(saveTitle(s));
      line(u.sub, joined([s.host, s.selector], " · ", name));
      kst.wholeLine(u.sub);
      const active = s.status === "active";
      u.progress.hidden = !active;
      if (active) {
        const pct = typeof s.progress === "number" && isFinite(s.progress) ? Math.max(0, Math.min(100, s.progress)) : 0;
        u.bar.style.width = pct + "%";
        u.progress.setAttribute("aria-valuenow", String(Math.round(pct)));
        u.progress.setAttribute("aria-label", "Uploading " + fsi(saveTitle(s)));
        line(u.progress.lastChild, s.stage ? iso(s.stage) : "uploading…");
        kst.wholeLine(u.progress.lastChild);
      }
      const failed = s.status === "error";
      u.status.classList.toggle("err", failed);
      line(u.status, failed ? ["Didn’t finish: ", s.error ? iso(s.error) : "unknown error"] : active ? "" : [expiry(s.expiresAt), ago(s.createdAt)].filter(Boolean).join(" · "));
      kst.clamp(u.status);
      const hasLink = typeof s.viewUrl === "string" && /^https?:\/\//i.test(s.viewUrl) && !active && !failed;
      u.copy.hidden = !hasLink;
      u.open.hidden = !hasLink;
      const shown = fsi(saveTitle(s).slice(0, 60));
      u.copy.setAttribute("aria-label", "Copy the link to " + shown);
      u.open.setAttribute("aria-label", "Open the link to " + shown);
      u.del.setAttribute("aria-label", "Delete " + shown);
    },
  });

  function loadSaves() {
    ask("saves_list").then((r) => {
      text($("saves-error"), "");
      setSaves(r && r.saves);
    }, (e) => line($("saves-error"), iso(e.message)));
  }
  function setSaves(list) {
    saveList.set(Array.isArray(list) ? list.filter((s) => s && s.id !== undefined && s.id !== "") : []);
  }

  // ---- Linked machines ----

  // A failure's message says what ssh or the other machine said.
  function machineState(m) {
    switch (m.state) {
      case "connected": return m.sessions === 1 ? "Linked · 1 session" : "Linked · " + (m.sessions || 0) + " sessions";
      case "connecting": return "Linking…";
      case "tailscale_check": return "Tailscale asks you to confirm this link";
      case "error": return m.message ? iso(m.message) : "The link failed";
      case "": case undefined: return "Waiting to link";
      default: return iso(m.state);
    }
  }

  const machineList = new KeyedList($("machines"), {
    key: (m) => m.host,
    empty: $("machines-empty"),
    make() {
      const li = el("li");
      const retry = el("button", { class: "small" }, "Try again");
      const confirm = el("button", { class: "small" }, "Confirm");
      const remove = el("button", { class: "icon", title: "Unlink" }, icon("trash"));
      const err = el("div", { class: "err", role: "alert" });
      li._ = { dot: el("span", { class: "status-dot" }), title: el("div", { class: "title ellipsis" }), sub: el("div", { class: "sub" }), cmd: el("code", { class: "sub" }), retry, confirm, remove, err };
      const hostName = () => li.dataset.key;
      retry.addEventListener("click", () => act(retry, err, () => ask("machine_connect", { host: hostName() }).then(upsertMachine)));
      confirm.addEventListener("click", () => {
        const m = machineList.get(hostName());
        act(confirm, err, () => host.ask("app:open", { url: (m && m.url) || "" }));
      });
      remove.addEventListener("click", () => act(remove, err, async () => {
        await ask("machine_remove", { host: hostName() });
        machineList.remove(hostName());
      }));
      li.append(li._.dot, el("div", { class: "grow" }, li._.title, li._.sub, li._.cmd, err), el("div", { class: "actions" }, retry, confirm, remove));
      // What ssh or the other machine said may run long.
      kst.clamp(li._.sub);
      kst.clamp(err);
      return li;
    },
    update(li, m) {
      const u = li._;
      u.dot.className = "status-dot " + (m.state === "connected" ? "up" : m.state === "error" ? "down" : "");
      line(u.title, name(m.host));
      kst.wholeLine(u.title);
      line(u.sub, machineState(m));
      u.sub.classList.toggle("err", m.state === "error");
      kst.clamp(u.sub);
      line(u.cmd, m.state === "error" && m.command ? iso(m.command) : "");
      u.cmd.hidden = !(m.state === "error" && m.command);
      u.retry.hidden = m.state !== "error";
      u.confirm.hidden = m.state !== "tailscale_check" || !m.url;
      u.remove.setAttribute("aria-label", "Unlink " + fsi(m.host));
      u.retry.setAttribute("aria-label", "Try linking " + fsi(m.host) + " again");
    },
  });

  const foundList = new KeyedList($("found"), {
    key: (f) => f.name,
    make() {
      const li = el("li");
      const link = el("button", { class: "small" }, "Link");
      const err = el("div", { class: "err", role: "alert" });
      li._ = { title: el("div", { class: "title ellipsis" }), sub: el("div", { class: "sub" }), link, err };
      link.addEventListener("click", () => act(link, err, () => ask("machine_connect", { host: li.dataset.key }).then(upsertMachine)));
      li.append(el("div", { class: "grow" }, li._.title, li._.sub, err), el("div", { class: "actions" }, link));
      return li;
    },
    update(li, f) {
      line(li._.title, name(f.name));
      kst.wholeLine(li._.title);
      line(li._.sub, joined([f.from && iso(f.from), f.online === true ? "online" : f.online === false ? "offline" : ""], " · "));
      li._.link.setAttribute("aria-label", "Link " + fsi(f.name));
    },
  });

  const requestList = new KeyedList($("requests"), {
    key: (r) => r.id,
    make() {
      const li = el("li", { class: "request" });
      const allow = el("button", { class: "primary small" }, "Allow");
      const deny = el("button", { class: "small" }, "Deny");
      const err = el("div", { class: "err", role: "alert" });
      li._ = { title: el("div", { class: "title" }), sub: el("div", { class: "sub" }), allow, deny, err };
      const answer = (yes, b) => act(b, err, async () => {
        await ask("link_answer", { device: li.dataset.key, allow: yes });
        requestList.remove(li.dataset.key);
        loadStatus();
      });
      allow.addEventListener("click", () => answer(true, allow));
      deny.addEventListener("click", () => answer(false, deny));
      li.append(el("div", { class: "grow" }, li._.title, li._.sub, err), el("div", { class: "actions" }, allow, deny));
      return li;
    },
    update(li, r) {
      // The host is the name the machine gave itself.
      line(li._.title, r.host ? name(r.host) : "A machine", " asks to link");
      line(li._.sub, "Its code: ", r.code ? iso(r.code) : "?", ". Allow it only if that machine shows the same code.");
      li._.allow.setAttribute("aria-label", "Allow " + fsi(r.host || r.id));
      li._.deny.setAttribute("aria-label", "Deny " + fsi(r.host || r.id));
    },
  });

  function setMachines(info) {
    const list = info && Array.isArray(info.machines) ? info.machines.filter((m) => m && typeof m.host === "string") : [];
    machineList.set(list);
    const found = info && Array.isArray(info.found) ? info.found.filter((f) => f && typeof f.name === "string") : [];
    foundList.set(found);
    $("found-block").hidden = found.length === 0;
  }
  function upsertMachine(m) {
    if (m && typeof m.host === "string") machineList.upsert(m);
    $("link-host").value = "";
  }
  function loadMachines() {
    ask("machines").then((info) => {
      text($("machines-error"), "");
      setMachines(info);
    }, (e) => line($("machines-error"), iso(e.message)));
  }

  // The relay runs while an account is signed in.
  const RELAY_WORDS = {
    up: "Connected to the relay",
    connecting: "Connecting to the relay…",
    down: "The relay can’t be reached; Kestrine tries again",
    off: "The relay is off: sign in to link machines through it",
  };

  // Link requests come with the hub's status, which nobody pushes to the
  // app: asked while the machines are on screen.
  function loadStatus() {
    ask("status").then((s) => {
      state.relay = s && s.relay && typeof s.relay === "object" ? s.relay : null;
      const requests = state.relay && Array.isArray(state.relay.requests) ? state.relay.requests : [];
      requestList.set(requests.filter((r) => r && r.id !== undefined));
      const relay = state.relay;
      line($("relay-state"), relay
        ? [RELAY_WORDS[relay.state] || ["Relay: ", relay.state ? iso(relay.state) : "off"],
          relay.code ? [" · this Mac’s code: ", iso(relay.code)] : ""]
        : "");
    }, () => {});
  }
  function pollStatus() {
    clearInterval(timers.status);
    if (state.open && state.tab === "machines") timers.status = setInterval(loadStatus, 4000);
  }

  $("link-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const hostName = $("link-host").value.trim();
    if (!hostName) {
      text($("link-error"), "Give the machine as you’d ssh to it.");
      $("link-host").focus();
      return;
    }
    act($("link-add"), $("link-error"), () => ask("machine_connect", { host: hostName }).then(upsertMachine));
  });

  // ---- Settings ----

  function setSettings(patch) {
    return ask("settings_set", { patch }).then((s) => {
      applySettings(s);
      return s;
    });
  }

  function applySettings(s) {
    state.settings = s && typeof s === "object" && !Array.isArray(s) ? s : {};
    kst.applyTheme(state.settings.theme);
    const theme = state.settings.theme === "light" || state.settings.theme === "dark" ? state.settings.theme : "system";
    for (const r of document.querySelectorAll('input[name="theme"]')) r.checked = r.value === theme;
    renderPickSettings();
    renderHotkeys();
    renderEverything();
    for (const s of state.sessions) {
      const row = sessionList.rows.get(s.id);
      if (row) sessionList.update(row, s);
    }
  }

  // The lifetime of links and keeping picks local, as the hub has them;
  // a control the user is working shows what they chose until the hub
  // has answered the last of it.
  function renderPickSettings() {
    const exp = ["1d", "7d", "30d", "never"].includes(state.settings.expiry) ? state.settings.expiry : "7d";
    if (!kst.busy($("expiry"))) $("expiry").value = exp;
    if (!kst.busy($("local"))) $("local").checked = state.settings.local === true;
  }
  $("expiry")._settle = renderPickSettings;
  $("local")._settle = renderPickSettings;
  $("everything")._settle = renderEverything;

  function loadSettings() {
    ask("settings_get").then(applySettings, (e) => line($("settings-error"), iso(e.message)));
  }

  function renderEverything() {
    const select = $("everything");
    const current = typeof state.settings.everything === "string" ? state.settings.everything : "";
    const current2 = current === "clipboard-hosted" ? "clipboard" : current;
    const rows = [["", "Ask me, or use each app’s route"], ["clipboard", "The clipboard"], ...sessionRows()];
    if (current2 && !rows.some(([v]) => v === current2)) rows.push([current2, "A session that has ended"]);
    kst.selectOptions(select, rows, current2);
  }

  $("theme").addEventListener("change", (e) => {
    const theme = e.target.value;
    const before = state.settings.theme;
    kst.applyTheme(theme);
    act(null, $("theme-error"), () => setSettings({ theme })).then((r) => {
      if (r === undefined) kst.applyTheme(before);
    });
  });
  $("everything").addEventListener("change", () => {
    const v = $("everything").value;
    act($("everything"), $("settings-error"), () => setSettings({ everything: v || null }));
  });
  $("expiry").addEventListener("change", () => {
    act($("expiry"), $("settings-error"), () => setSettings({ expiry: $("expiry").value }));
  });
  $("local").addEventListener("change", () => {
    act($("local"), $("settings-error"), () => setSettings({ local: $("local").checked }));
  });

  // Hotkeys: the chords as the app reads them, one toggle per modifier.
  const CHORDS = [["pick", "Pick"], ["narrate", "Narrate"], ["save", "Save & share"]];
  let shownChords = "";
  function renderHotkeys() {
    const now = chords(state.settings.hotkeys);
    // The chords changed: a refusal of the earlier ones no longer applies.
    const sig = JSON.stringify(now);
    if (shownChords && sig !== shownChords) text($("hotkeys-error"), "");
    shownChords = sig;
    const box = $("hotkeys");
    if (!box.firstChild) {
      for (const [which, name] of CHORDS) {
        const row = el("div", { class: "hotkey", role: "group", "aria-label": name + " chord" },
          el("span", { class: "name" }, name),
          el("span", { class: "now", "data-now": which }));
        for (const m of MODS) {
          row.append(el("button", {
            "data-which": which,
            "data-mod": m.name,
            "aria-label": m.label + " in the " + name.toLowerCase() + " chord",
            title: m.label,
            onclick: (e) => toggleMod(which, m.name, e.currentTarget),
          }, m.glyph));
        }
        box.append(row);
      }
    }
    for (const [which] of CHORDS) {
      const chord = now[which];
      const shown = box.querySelector('[data-now="' + which + '"]');
      text(shown, glyphs(chord));
      shown.title = chordWords(chord);
      for (const b of box.querySelectorAll('button[data-which="' + which + '"]')) {
        b.setAttribute("aria-pressed", String(chord.includes(b.dataset.mod)));
      }
    }
    for (const cap of document.querySelectorAll("[data-chord]")) text(cap, glyphs(now[cap.dataset.chord]));
  }

  function toggleMod(which, mod, button) {
    const next = chords(state.settings.hotkeys);
    const chord = next[which].includes(mod) ? next[which].filter((m) => m !== mod) : next[which].concat(mod);
    next[which] = MODS.map((m) => m.name).filter((n) => chord.includes(n));
    const err = $("hotkeys-error");
    if (!next[which].length) {
      text(err, "A chord needs at least one key.");
      return;
    }
    const names = { pick: "pick", narrate: "narrate", save: "save & share" };
    for (const [a, b] of [["pick", "narrate"], ["pick", "save"], ["narrate", "save"]]) {
      if (next[a].join() === next[b].join()) {
        text(err, "The " + names[a] + " and " + names[b] + " chords can’t be the same keys.");
        return;
      }
    }
    act(button, err, () => setSettings({ hotkeys: next }));
  }
  $("hotkeys-reset").addEventListener("click", (e) => act(e.currentTarget, $("hotkeys-error"), () => setSettings({ hotkeys: null })));

  // ---- Account ----

  // A sign-in that failed, said in words a user reads; the hub's own text
  // goes under them as the detail.
  function signinFailure(raw) {
    const detail = String(raw || "");
    const unreachable = /\bcan['’]t reach\b|\bECONN|\bENOTFOUND\b|\bTimeoutError\b|\bNETWORK\b/i.test(detail);
    const e = new Error(unreachable
      ? "Can’t reach the Kestrine account service. Check your connection and try again."
      : "Kestrine couldn’t sign you in. Try again in a moment.");
    e.detail = detail;
    return e;
  }

  // The services one signs in with, as they write their names.
  const PROVIDERS = { github: "GitHub", google: "Google", apple: "Apple", gitlab: "GitLab", microsoft: "Microsoft" };

  let shownSignedIn = false;
  function renderAccount() {
    const a = state.account;
    const login = state.login;
    const shown = $("account-line");
    const signedIn = !!(a && a.signedIn);
    // Signed in (here, or with kst login in a terminal): what went wrong
    // on the way is over.
    if (signedIn && !shownSignedIn) text($("account-error"), "");
    shownSignedIn = signedIn;
    // The names, the address and the code are the accounts server's.
    if (!a) {
      line(shown, state.hubUp === false ? "Your account shows once the hub runs." : "Checking your account…");
    } else if (signedIn) {
      const who = a.name ? [name(a.name), " (", iso(a.email), ")"] : a.email ? iso(a.email) : "your account";
      line(shown, "Signed in as ", who, a.provider ? [" with ", PROVIDERS[a.provider] || name(a.provider)] : "", ".");
    } else if (a.expired) {
      line(shown, "Your sign-in has expired", a.email ? [" (", iso(a.email), ")"] : "", ". Sign in again to save links and link machines through the relay.");
    } else {
      line(shown, "Sign in to save links you can share and to link machines through the relay.");
    }
    shown.className = a ? "" : "muted";
    const pending = !signedIn && login && login.state === "pending" && login.userCode;
    $("signin").hidden = !pending;
    if (pending) {
      line($("signin-code"), iso(login.userCode));
      line($("signin-url"), login.verificationUrl ? iso(login.verificationUrl) : "");
    }
    $("account-signin").hidden = !a || signedIn || !!pending;
    $("account-page").hidden = !signedIn;
    $("account-signout").hidden = !signedIn;
    if (!signedIn && login && login.state === "error" && login.error) kst.showError($("account-error"), signinFailure(login.error));
  }

  function loadAccount() {
    clearTimeout(timers.account);
    ask("account").then((a) => {
      state.account = a && typeof a === "object" ? a : null;
      if (state.account && state.account.signedIn) state.login = null;
      else if (state.account && state.account.login) state.login = state.account.login;
      renderAccount();
      watchLogin();
      watchAccount();
    }, (e) => {
      line($("account-error"), iso(e.message));
      renderAccount();
    });
  }

  // A sign-in may end elsewhere, as with kst login in a terminal, which
  // nobody tells the drawer: while a failure to sign in shows on the
  // settings, the account is asked again every few seconds (and whenever
  // the drawer is shown or gains the focus), so that the failure goes once
  // the user is signed in.
  const ACCOUNT_AGAIN_MS = 3000;
  function watchAccount() {
    clearTimeout(timers.account);
    const failed = state.account && !state.account.signedIn && $("account-error").textContent !== "";
    if (!failed || !state.open || state.tab !== "settings" || state.hubUp !== true) return;
    timers.account = setTimeout(loadAccount, ACCOUNT_AGAIN_MS);
  }
  window.addEventListener("focus", () => {
    if (state.open && state.tab === "settings" && state.hubUp === true) loadAccount();
  });

  // A device-code sign-in finishes in the browser: its state is asked
  // every two seconds while it waits (the hub also pushes account_changed).
  function watchLogin() {
    clearTimeout(timers.login);
    if (!state.login || state.login.state !== "pending" || !state.open) return;
    timers.login = setTimeout(() => {
      ask("login_status").then((l) => {
        const was = state.login;
        state.login = l && typeof l === "object" ? l : null;
        if (!state.login || state.login.state !== "pending" || (was && was.userCode !== state.login.userCode)) loadAccount();
        else watchLogin();
        renderAccount();
      }, () => watchLogin());
    }, 2000);
  }

  $("account-signin").addEventListener("click", (e) => act(e.currentTarget, $("account-error"), async () => {
    const l = await ask("login_start", { client: "Kestrine for Mac" }).catch((e) => {
      throw e && e.message === HUB_DOWN ? e : signinFailure(e && e.message);
    });
    state.login = l && typeof l === "object" ? l : null;
    if (state.login && state.login.url && !state.login.userCode) await host.ask("app:open", { url: state.login.url });
    renderAccount();
    watchLogin();
    if (!$("signin").hidden) $("signin-open").focus();
  }));
  $("signin-open").addEventListener("click", (e) => act(e.currentTarget, $("account-error"), () =>
    host.ask("app:open", { url: (state.login && state.login.verificationUrl) || "" })));
  $("signin-copy").addEventListener("click", (e) => act(e.currentTarget, $("account-error"), () =>
    host.ask("app:copy", { text: (state.login && state.login.userCode) || "" })));
  $("signin-cancel").addEventListener("click", (e) => act(e.currentTarget, $("account-error"), async () => {
    await ask("login_cancel");
    state.login = null;
    renderAccount();
    $("account-signin").focus();
  }));
  $("account-page").addEventListener("click", (e) => act(e.currentTarget, $("account-error"), async () => {
    const r = await ask("web_link", { to: "/account" });
    await host.ask("app:open", { url: (r && r.url) || "" });
  }));
  $("account-signout").addEventListener("click", (e) => act(e.currentTarget, $("account-error"), async () => {
    const r = await ask("logout");
    state.login = null;
    if (r && r.revoked === false && r.email) text($("account-error"), "Signed out here, but the server didn’t confirm the key was revoked.");
    loadAccount();
  }));

  // ---- Agents ----

  function agentStatus(a) {
    if (!a.found) return ["Not installed", "muted"];
    if (a.off) return ["Switched off", "muted"];
    if (a.installed && a.current) return ["Connected", "ok"];
    if (a.installed) return ["Connected to another copy of Kestrine", "warn"];
    return ["Found, not connected yet", "warn"];
  }
  function renderAgents() {
    const all = state.agents || {};
    const names = Object.keys(all).filter((k) => !k.startsWith("_") && all[k] && typeof all[k] === "object");
    const list = $("agents");
    list.replaceChildren();
    if (!state.agents) {
      list.append(el("li", { class: "muted small" }, "Looking for your agents…"));
    } else if (!names.length) {
      list.append(el("li", { class: "empty small" }, "Kestrine couldn’t list your agents. Install Claude Code, pi or opencode, then open the drawer again."));
    }
    for (const n of names) {
      const [words, cls] = agentStatus(all[n]);
      list.append(el("li", null, icon(n), el("span", { class: "grow title" }, AGENT_NAMES[n] || n), el("span", { class: "small " + cls }, words)));
    }
    const auto = all._auto;
    text($("agents-auto"), !auto ? "" : auto.on
      ? "Kestrine connects the agents it finds by itself."
      : "This build doesn’t connect agents by itself; run kst agents --connect to connect them.");
  }
  function loadAgents() {
    host.ask("app:agents").then((a) => {
      state.agents = a && typeof a === "object" ? a : {};
      text($("agents-error"), "");
      renderAgents();
    }, (e) => line($("agents-error"), iso(e.message)));
  }

  // ---- About ----

  function renderAbout() {
    const parts = ["Kestrine" + (state.version ? " " + state.version : "")];
    if (state.hubUp === true) parts.push("hub running", state.browsers === 1 ? "1 browser connected" : state.browsers + " browsers connected");
    else if (state.hubUp === false) parts.push("hub not running");
    text($("about"), parts.join(" · "));
  }
  function loadAbout() {
    host.ask("app:state").then((s) => {
      state.version = (s && s.version) || "";
      if (s && typeof s.browsers === "number") state.browsers = s.browsers;
      renderAbout();
    }, () => {});
  }
  $("open-setup").addEventListener("click", (e) => act(e.currentTarget, $("about-error"), () => host.ask("app:setup_do", { step: "open" })));
  $("check-updates").addEventListener("click", (e) => act(e.currentTarget, $("about-error"), () => host.ask("app:check_updates")));

  // ---- Which session takes a pick ----

  // Where the pick came from is the page's or the app's word.
  function choiceFrom(c) {
    const w = c.where && typeof c.where === "object" ? c.where : {};
    if (w.title) return w.title;
    if (typeof w.url === "string") {
      try {
        return new URL(w.url).host;
      } catch (e) {
        return "";
      }
    }
    return "";
  }
  function choiceTitle(c) {
    const w = c.where && typeof c.where === "object" ? c.where : {};
    if (w.kind === "narration") return ["Send ", w.title ? name(w.title) : "your narration", " to…"];
    const from = choiceFrom(c);
    if (c.local && !from) return "Send the pick from this app to…";
    return from ? ["Send the pick from ", name(from), " to…"] : "Send this pick to…";
  }

  function showChoice() {
    const c = state.choices[0];
    const box = $("choice");
    if (!c) {
      box.hidden = true;
      kst.releaseSheet();
      return;
    }
    box.hidden = false;
    renderWaiting();
    // The × stays live (it declines, as Escape does), and so do the lines
    // on the hub and on lost picks above the sheet.
    kst.holdSheet(box, [$("close"), $("hub-banner"), $("choice-lost")]);
    line($("choice-title"), choiceTitle(c));
    const iconSrc = c.where && typeof c.where.icon === "string" && c.where.icon.startsWith("data:image/") ? c.where.icon : "";
    $("choice-icon").hidden = !iconSrc;
    if (iconSrc) $("choice-icon").src = iconSrc;
    text($("choice-error"), "");
    text($("choice-none"), "Don’t send");
    const sessions = Array.isArray(c.sessions) ? c.sessions : state.sessions;
    const options = sessions.filter((s) => s && typeof s.id === "string").concat([{ id: "clipboard", label: "Clipboard", harness: "", project: "copy it to paste anywhere" }]);
    const titles = [];
    $("choice-sessions").replaceChildren(...options.map((s) => {
      const title = el("div", { class: "title" }, s.id === "clipboard" ? s.label : "");
      if (s.id !== "clipboard") titles.push([title, s.label || s.id]);
      const sub = el("div", { class: "sub" }, s.id === "clipboard" ? s.project : sessionLine(s).length ? sessionLine(s) : s.harness ? name(s.harness) : "");
      kst.wholeLine(sub);
      return el("li", null,
        el("button", { onclick: (e) => answer(s.id, e.currentTarget) },
          el("span", { class: "dot " + (s.id === "clipboard" ? "grey" : s.color || "grey") }),
          el("span", { class: "grow" }, title, sub),
          s.harness ? icon(s.harness) : icon("copy")));
    }));
    // Sessions whose projects share a long beginning are told apart here
    // as in their selects.
    for (const [title, label] of titles) kst.fitName(title, label, "choice");
    const first = $("choice-sessions").querySelector("button");
    (first || $("choice-none")).focus();
  }

  // Questions wait behind the one on the sheet, each for as long as the
  // hub waits from when it asked: the sheet says so, or one may show for
  // seconds only.
  function renderWaiting() {
    const more = state.choices.length - 1;
    const node = $("choice-more");
    node.hidden = more < 1;
    text(node, more < 1 ? "" : more === 1 ? "Another question waits after this one." : more + " more questions wait after this one.");
  }

  async function answer(session, button) {
    const c = state.choices[0];
    if (!c) return;
    if (c.stale) {
      finishChoice();
      return;
    }
    c.answering = true;
    const ok = await act(button, $("choice-error"), () => c.local
      ? host.ask("app:chosen", session ? { choice: c.id, session } : { choice: c.id })
      : ask("chosen", { choice: c.id, session: session || null }));
    c.answering = false;
    // The hub that asked went meanwhile, and its question with it: the
    // sheet has moved on, and the failure was this question's.
    if (state.choices[0] !== c) {
      if (ok === undefined) text($("choice-error"), "");
      return;
    }
    if (ok === undefined) return;  // the error shows; the question stays
    if (ok === false) {
      c.stale = true;
      text($("choice-error"), "This question was already answered, or waited too long.");
      $("choice-sessions").replaceChildren();
      text($("choice-none"), "Close");
      $("choice-none").focus();
      return;
    }
    finishChoice();
  }

  function finishChoice() {
    state.choices.shift();
    if (state.choices.length) {
      showChoice();
      return;
    }
    showChoice();
    if (state.openedForChoice) {
      state.openedForChoice = false;
      host.ask("app:close").catch(() => {});
    }
  }

  $("choice-none").addEventListener("click", (e) => answer(null, e.currentTarget));

  // Escape, or the × while a question is up: the question is declined,
  // and the drawer closes once none is left. Neither waits for the hub,
  // which may hang: the question goes at once, and so does an answer to it
  // already on its way (the hub takes the first it gets). What the hub
  // says to the decline no longer matters: the question is gone either
  // way.
  function decline() {
    const c = state.choices[0];
    if (!c) return;
    if (!c.answering && !c.stale) {
      const asked = c.local
        ? host.ask("app:chosen", { choice: c.id })
        : ask("chosen", { choice: c.id, session: null });
      asked.catch(() => {});
    }
    state.choices.shift();
    showChoice();
    if (!state.choices.length) {
      state.openedForChoice = false;
      host.ask("app:close").catch(() => {});
    }
  }

  // The hub's questions are its own: when the link to it goes, the hub
  // ends them (its askers hear "no session"), and one that came back
  // knows none of them. They go at once, and one line says what became of
  // the picks. The app's own questions stay: the app still waits for them.
  function dropHubChoices() {
    const lost = state.choices.filter((c) => !c.local);
    if (!lost.length) return;
    const first = state.choices[0];
    state.choices = state.choices.filter((c) => c.local);
    if (state.choices[0] !== first) showChoice();
    else renderWaiting();
    showLost(lost, "hub");
  }

  // The hub stopped waiting for one of its questions (its asker heard "no
  // session"): it goes as one of a hub that stopped does, with a line
  // saying what became of the pick. One being answered is left to its
  // answer, which the hub refuses.
  function expireChoice(id) {
    const c = state.choices.find((x) => !x.local && x.id === id);
    if (!c || c.answering) return;
    const first = state.choices[0];
    state.choices = state.choices.filter((x) => x !== c);
    if (!state.choices.length) state.openedForChoice = false;
    if (first === c) showChoice();
    else renderWaiting();
    showLost([c], "waited");
  }

  // Adds questions to the line on what became of their picks: every one
  // since the line last went is told, however many times it changed.
  function showLost(lost, why) {
    for (const c of lost) state.lost.push({ c, why });
    renderLost();
    $("choice-lost").hidden = false;
    state.lostSeen = state.open;
  }

  function isNarration(c) {
    return !!(c.where && c.where.kind === "narration");
  }

  // A narration whose question the hub stopped waiting for still goes,
  // where the hub sends it; one the hub took with it when it stopped, and
  // every pick, was not sent.
  function renderLost() {
    const waited = state.lost.filter((l) => l.why === "waited" && isNarration(l.c)).length;
    const lost = state.lost.filter((l) => !(l.why === "waited" && isNarration(l.c)));
    const said = [];
    if (lost.length) {
      const narrations = lost.filter((l) => isNarration(l.c)).length;
      const picks = lost.length - narrations;
      const hub = lost.every((l) => l.why === "hub");
      const why = hub ? "Kestrine’s hub stopped before you chose"
        : lost.length > 1 ? "Kestrine stopped waiting for your answers" : "Kestrine stopped waiting for your answer";
      let what;
      if (lost.length > 1) {
        what = [picks ? (picks === 1 ? "a pick" : picks + " picks") : "", narrations ? (narrations === 1 ? "a narration" : narrations + " narrations") : ""]
          .filter(Boolean).join(" and ") + " weren’t sent. Send them again.";
      } else if (narrations) {
        what = "your narration wasn’t sent. Narrate it again.";
      } else {
        const from = choiceFrom(lost[0].c);
        what = from ? ["the pick from ", name(from), " wasn’t sent. Pick it again."] : "your pick wasn’t sent. Pick it again.";
      }
      said.push(why, ", so ", what);
    }
    if (waited) {
      if (said.length) said.push(" ");
      said.push(waited === 1
        ? "Kestrine stopped waiting for your answer on where your narration goes."
        : "Kestrine stopped waiting for your answers on where " + waited + " narrations go.");
    }
    line($("choice-lost"), said);
  }

  function hideLost() {
    state.lost = [];
    text($("choice-lost"), "");
    $("choice-lost").hidden = true;
    state.lostSeen = false;
  }

  // ---- Events from the app ----

  host.on("hub", (m) => {
    if (typeof m.browsers === "number") state.browsers = m.browsers;
    setHub(m.connected === true);
  });
  host.on("sessions", (m) => renderSessions(m.sessions));
  host.on("settings", (m) => applySettings(m.settings));
  host.on("saves", (m) => setSaves(m.saves));
  host.on("save", (m) => {
    if (m.save && m.save.id !== undefined && m.save.id !== "") saveList.upsert(m.save);
  });
  host.on("picks", picksChanged);
  host.on("account_changed", loadAccount);
  host.on("browsers", (m) => {
    if (typeof m.count === "number") state.browsers = m.count;
    renderAbout();
  });
  host.on("machines", setMachines);
  host.on("agents", (m) => {
    const auto = state.agents && state.agents._auto;
    state.agents = Object.assign({}, m.agents || {}, auto ? { _auto: auto } : {});
    renderAgents();
  });
  host.on("choose_expired", (m) => expireChoice(m.id));
  host.on("choose", (m) => {
    if (!state.open) state.openedForChoice = true;
    state.open = true;
    hideLost();
    if (!state.choices.some((c) => c.id === m.id)) state.choices.push(m);
    if (state.choices[0] === m) showChoice();
    else renderWaiting();
  });
  host.on("module_open", (m) => {
    state.open = true;
    if (!$("choice-lost").hidden) state.lostSeen = true;
    kst.quietFocus();
    if (typeof m.tab === "string" && m.tab) showTab(m.tab, true);
    else refreshTab(state.tab);
    watchLogin();
    pollStatus();
  });
  host.on("module_closed", () => {
    state.open = false;
    // The line on lost picks goes once it has been on screen.
    if (state.lostSeen) hideLost();
    // A refused chord is about the drawer as it was: it doesn't outlive it.
    text($("hotkeys-error"), "");
    state.openedForChoice = false;
    // The app answers its own questions when the drawer closes; the hub's
    // wait for their time-out and may still be answered next time.
    const first = state.choices[0];
    state.choices = state.choices.filter((c) => !c.local);
    if (state.choices[0] !== first) showChoice();
    else if (state.choices.length) renderWaiting();
    clearTimeout(timers.login);
    clearTimeout(timers.account);
    pollStatus();
  });

  // ---- Keyboard and window ----

  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    if (state.choices.length) {
      decline();
      return;
    }
    const confirm = document.activeElement && document.activeElement.closest(".confirm:not([hidden])");
    if (confirm) {
      // As Cancel does: the focus goes back to the button that asked.
      confirm.hidden = true;
      const row = confirm.closest("li");
      if (row && row._ && row._.del) row._.del.focus();
      return;
    }
    host.ask("app:close").catch(() => {});
  });

  $("close").append(icon("close"));
  $("close").addEventListener("click", () => {
    if (state.choices.length) decline();
    else host.ask("app:close").catch(() => {});
  });

  function regions() {
    kst.dragRegions($("bar"), [$("close")]);
  }
  window.addEventListener("resize", regions);
  // Names shortened to fit fit again in the window's new width.
  let refitting = 0;
  window.addEventListener("resize", () => {
    cancelAnimationFrame(refitting);
    refitting = requestAnimationFrame(() => kst.refit(document));
  });

  // ---- Start ----

  showTab("sessions");
  renderHotkeys();
  renderAccount();
  renderAgents();
  regions();
  host.ask("app:state").then((s) => {
    state.version = (s && s.version) || "";
    if (s && typeof s.browsers === "number") state.browsers = s.browsers;
    setHub(!!(s && s.hubUp));
  }, () => setHub(false));

  // For tests and the curious: what the page holds now.
  window.drawerState = state;
})();
