// The setup page: one screen per onboarding step, drawn from the app's
// state object (asked again every 1.5 s, so a permission granted in
// System Settings shows here), the practice pick and narration the app
// reports as events, and the steps the app runs for the page.
(function () {
  "use strict";

  const { el, icon, text, act, chords, glyphs, MODS, iso, name, line } = kst;
  const $ = (id) => document.getElementById(id);
  const AGENT_NAMES = { claude: "Claude Code", pi: "pi", opencode: "opencode" };

  // The screens, in order; a screen's number is what the app stores to
  // come back to after a relaunch.
  const SCREENS = [
    { id: "welcome", name: "Welcome" },
    { id: "accessibility", name: "Accessibility", done: (s) => s.accessibility },
    { id: "screen", name: "Screen Recording", done: (s) => s.screen },
    { id: "mic", name: "Microphone", done: (s) => s.microphone },
    { id: "chrome", name: "Browser extension", done: (s) => s.chrome },
    { id: "agent", name: "Your agent", done: (s) => s.agent },
    { id: "pick", name: "Practice pick", done: (s) => s.pick },
    { id: "narrate", name: "Practice narration", done: () => page.narrated },
    { id: "done", name: "Done" },
  ];

  const page = {
    at: null,         // the screen shown
    state: null,      // the app's state object
    agents: null,     // what `kst agents` found
    hotkeys: chords(null),
    mods: { ctrl: false, alt: false, shift: false },
    picked: null,     // the practice pick, as the app summed it up
    sent: null,       // where the practice pick went
    narration: null,  // {state} while one runs, then {text} or {error, code}
    narrated: false,
    login: null,      // a sign-in started here, as the hub tells it
    loginTimer: 0,
  };

  function step(name, extra) {
    return host.ask("app:setup_do", Object.assign({ step: name }, extra || {}));
  }

  // ---- The step list ----

  function renderSteps() {
    const list = $("step-list");
    if (!list.firstChild) {
      SCREENS.forEach((s, i) => {
        list.append(el("li", null, el("button", { onclick: (e) => go(i, e.currentTarget) },
          el("span", { class: "state" }), el("span", null, s.name))));
      });
    }
    SCREENS.forEach((s, i) => {
      const li = list.children[i];
      const done = !!(page.state && s.done && s.done(page.state));
      li.className = done ? "done" : "";
      const mark = li.querySelector(".state");
      if (done && !mark.firstChild) mark.append(icon("check"));
      if (!done && mark.firstChild) mark.replaceChildren();
      const b = li.querySelector("button");
      if (i === page.at) b.setAttribute("aria-current", "step");
      else b.removeAttribute("aria-current");
      b.setAttribute("aria-label", s.name + (done ? ", done" : ""));
    });
  }

  // Shows screen `i`; `from` is the control that asked (a step or the
  // Back and Continue buttons), which keeps the focus while it shows.
  function go(i, from) {
    page.at = Math.max(0, Math.min(SCREENS.length - 1, i));
    text($("screen-error"), "");
    render(true, from);
    if (SCREENS[page.at].id === "agent") loadAgents();
  }

  // ---- Screens ----

  function chordNode(chord, withHeld) {
    return el("span", { class: "chord", "aria-label": MODS.filter((m) => chord.includes(m.name)).map((m) => m.label).join(" plus ") },
      ...MODS.filter((m) => chord.includes(m.name)).map((m) =>
        el("span", { class: "keycap" + (withHeld && page.mods[m.name] ? " held" : ""), "data-mod": m.name, "aria-hidden": "true" }, m.glyph)));
  }

  function status(ok, yes, no) {
    // One flex item for the words, names among them included.
    return el("p", { class: "status " + (ok ? "ok" : "muted") }, ok ? icon("check") : null, el("span", null, ok ? yes : no));
  }

  function button(label, onclick, primary) {
    const b = el("button", { class: primary ? "primary" : "" }, label);
    b.addEventListener("click", () => act(b, $("screen-error"), () => onclick(b)));
    return b;
  }

  const screens = {
    welcome() {
      return [
        el("p", null, "Kestrine lets you point at any piece of UI on your Mac, and hands it, with a screenshot and your words, to the coding agent working on your project."),
        el("p", null, "This takes a couple of minutes: three permissions, the browser extension, your agent, and a practice run."),
      ];
    },
    accessibility(s) {
      return [
        el("p", null, "Kestrine reads the element under the pointer through macOS Accessibility. Without it, it can’t see what you point at."),
        status(s.accessibility, "Accessibility is on for Kestrine.", "Not allowed yet."),
        s.accessibility ? null : el("div", { class: "actions" },
          button("Open Accessibility settings", () => step("accessibility"), true)),
        s.accessibility ? null : el("p", { class: "muted small" }, "Switch Kestrine on in the list. This page notices by itself."),
      ];
    },
    screen(s) {
      const out = [
        el("p", null, "A pick carries a screenshot of what you pointed at, so your agent sees it as you do. That takes Screen Recording."),
        status(s.screen, "Screen Recording is on for Kestrine.", s.screenSwitchedOn ? "Switched on; Kestrine needs to restart to use it." : "Not allowed yet."),
      ];
      if (!s.screen) {
        out.push(el("div", { class: "actions" },
          s.screenSwitchedOn
            ? button("Restart Kestrine", () => step("relaunch", { at: page.at }), true)
            : button("Allow Screen Recording", () => step("screen", { at: page.at }), true),
          s.screenSwitchedOn ? null : button("Restart Kestrine", () => step("relaunch", { at: page.at }))));
        out.push(el("p", { class: "muted small" }, "macOS asks to quit and reopen Kestrine after you switch it on; setup comes back to this screen."));
      }
      return out;
    },
    mic(s) {
      return [
        el("p", null, "Hold a chord and talk: Kestrine records while you point and click, and your words travel with your picks. Narration needs the microphone; picking doesn’t."),
        status(s.microphone, "The microphone is on for Kestrine.", s.microphoneDenied ? "The microphone is off for Kestrine." : "Not allowed yet."),
        s.microphone ? null : el("div", { class: "actions" },
          button(s.microphoneDenied ? "Open Microphone settings" : "Allow the microphone", () => step("mic", { at: page.at }), true)),
      ];
    },
    chrome(s) {
      return [
        el("p", null, "In Chrome and other Chromium browsers, the extension picks the page’s element itself, with its HTML, styles and source, and saves it as a link you can share."),
        s.chromium ? null : el("p", { class: "muted" }, "No Chromium browser is installed: you can skip this and pick in any app."),
        status(s.chrome, "The extension is connected.", "Not connected yet."),
        // With no browser to add it to, going on is the way forward.
        s.chrome ? null : el("div", { class: "actions" }, button("Add to Chrome", () => step("chrome"), s.chromium !== false)),
      ];
    },
    agent(s) {
      const out = [el("p", null, "Picks go to a coding agent running in your project: Claude Code, pi or opencode. Kestrine connects the ones it finds.")];
      const agents = page.agents || {};
      const names = Object.keys(agents).filter((k) => !k.startsWith("_") && agents[k] && typeof agents[k] === "object");
      if (!page.agents) out.push(el("p", { class: "muted" }, "Looking for your agents…"));
      else if (!names.length) out.push(el("p", { class: "muted" }, "Kestrine couldn’t list your agents."));
      else {
        out.push(el("ul", { class: "list", "aria-label": "Agents" }, ...names.map((n) => {
          const a = agents[n];
          const words = !a.found ? "not installed" : a.off ? "switched off" : a.installed && a.current ? "connected" : a.installed ? "connected to another copy of Kestrine" : "found, not connected yet";
          return el("li", null, icon(n), el("span", { class: "grow title" }, AGENT_NAMES[n] || n), el("span", { class: a.installed && a.current ? "ok" : "muted" }, words));
        })));
      }
      const sessions = Array.isArray(s.sessions) ? s.sessions : [];
      out.push(status(sessions.length > 0,
        sessions.length === 1 ? ["1 agent session is running: ", name(sessions[0].label)] : sessions.length + " agent sessions are running.",
        "No agent session yet: start one in a project folder (for example, run claude there)."));
      const restart = Object.entries(s.toRestart || {}).filter(([, n]) => n > 0);
      for (const [agent, n] of restart) {
        const called = AGENT_NAMES[agent] || agent;
        out.push(el("p", { class: "warn" }, n === 1
          ? "One " + called + " session started before Kestrine connected it: restart it to use Kestrine."
          : n + " " + called + " sessions started before Kestrine connected them: restart them to use Kestrine."));
      }
      return out;
    },
    pick(s) {
      const out = [
        el("p", null, "Hold ", chordNode(page.hotkeys.pick, true), " and move the pointer: Kestrine outlines what it would pick. Click the card below while holding it."),
        el("div", { class: "practice", id: "practice-target", role: "img", "aria-label": "A practice card to pick" },
          el("span", { class: "swatch" }), el("div", null, el("strong", null, "Practice card"), el("p", { class: "muted" }, "Pick me."))),
      ];
      if (page.picked) {
        const p = page.picked;
        // The element's own name; the summary ("button \"Save\"") only
        // when it has none.
        const what = p.name || p.short || p.role;
        out.push(status(true, ["You picked ", what ? name(what) : "an element", "."], ""));
      }
      if (page.sent) {
        out.push(el("p", { class: "ok" }, page.sent.clipboard ? "It was copied to the clipboard: paste it anywhere." : ["It went to ", name(page.sent.label), "."]));
      } else if (!page.picked) {
        out.push(status(!!s.pick, "You’ve made your first pick.", "Waiting for your pick…"));
      }
      return out;
    },
    narrate() {
      const n = page.narration;
      const out = [
        el("p", null, "Hold ", chordNode(page.hotkeys.narrate, true), ", say what you’d change, and click things as you talk. Let go to send it."),
        el("div", { class: "practice", id: "practice-narrate" },
          el("span", { class: "swatch" }), el("div", null, el("strong", null, "Try: “make this card green”"), el("p", { class: "muted" }, "Click the card while you say it."))),
      ];
      if (!n) out.push(el("p", { class: "muted" }, "Waiting for you to hold the keys…"));
      else if (n.state === "listening") out.push(el("p", { class: "status" }, icon("mic"), "Listening…"));
      else if (n.state === "transcribing") out.push(el("p", { class: "status" }, "Turning your words into text…"));
      else if (n.state === "cancelled") out.push(el("p", { class: "muted" }, "That was too short. Hold the keys while you talk."));
      else if (n.error) out.push(...narrationFailure(n));
      else if (typeof n.text === "string") {
        out.push(n.text ? el("blockquote", { class: "said" }, iso(n.text)) : el("p", { class: "muted" }, "Nothing was heard. Try again a little louder."));
        if (n.picks && n.picks.length) out.push(el("p", { class: "muted" }, n.picks.length === 1 ? "With 1 pick." : "With " + n.picks.length + " picks."));
      }
      return out;
    },
    done() {
      clearTimeout(page.loginTimer);
      return [
        el("p", null, "Kestrine lives in the menu bar. Hold ", chordNode(page.hotkeys.pick), " anywhere to pick, ", chordNode(page.hotkeys.narrate), " to narrate, and ", chordNode(page.hotkeys.save), " to save an element as a link."),
        el("p", { class: "muted" }, "Click the menu-bar icon for the drawer: your sessions, picks, saved links and settings."),
      ];
    },
  };

  // A practice narration that failed: what the app explained, and what the
  // user can do about it from here.
  const REFUSED = ["own_key_refused", "no_key", "missing_key", "keys_missing"];
  function narrationFailure(n) {
    const skip = el("p", { class: "muted small" }, "Or skip this step: picking works without narration, and the setup guide is in the drawer’s Settings when you want to come back.");
    // Signed in here, the failure that asked for it is over: only what
    // to do next stays.
    const signedIn = page.login && page.login.state === "done";
    if (signedIn && (n.code === "narrate_signed_out" || REFUSED.includes(n.code))) return [signIn(), skip];
    const out = [el("p", { class: "err" }, iso(n.error))];
    if (n.code === "narrate_signed_out") {
      out.push(el("p", null, "Narration is turned into text through your Kestrine account, or with an xAI key of your own. Sign in here, then hold the keys again."), signIn(), skip);
    } else if (REFUSED.includes(n.code)) {
      out.push(el("p", null, "Kestrine reads your own xAI key from ~/.kestrine/keys.json (its \u201cxai\u201d member) or from XAI_API_KEY, and xAI refused it. Fix the key there, or sign in to narrate through your Kestrine account instead."), signIn(), skip);
    } else if (n.code === "transcription_unavailable") {
      out.push(el("p", null, "The speech service didn’t answer. Hold the keys and try again in a moment."), skip);
    } else {
      out.push(skip);
    }
    return out;
  }

  // The sign-in the drawer has, here: the hub starts it, the browser
  // finishes it, and this page asks how it went every two seconds.
  function signIn() {
    const l = page.login;
    if (l && l.state === "done") return status(true, "Signed in. Hold the keys and try again.", "");
    if (l && l.state === "pending" && l.userCode) {
      return [
        el("p", null, "Your code: ", el("strong", { class: "code" }, iso(l.userCode))),
        el("div", { class: "actions" }, button("Open the sign-in page", () => host.ask("app:open", { url: l.verificationUrl || "" }), true)),
      ];
    }
    return el("div", { class: "actions" }, button("Sign in", async () => {
      const started = await host.ask("login_start", { client: "Kestrine for Mac" });
      page.login = started && typeof started === "object" ? started : null;
      if (page.login && page.login.url && !page.login.userCode) await host.ask("app:open", { url: page.login.url });
      render(false);
      watchLogin();
    }, true));
  }
  function watchLogin() {
    clearTimeout(page.loginTimer);
    if (!page.login || page.login.state !== "pending") return;
    page.loginTimer = setTimeout(() => {
      host.ask("login_status").then((l) => {
        page.login = l && typeof l === "object" ? l : null;
        render(false);
        watchLogin();
      }, watchLogin);
    }, 2000);
  }

  // Draws the screen; `moved` when the user came to it, from the control
  // `from`.
  function render(moved, from) {
    if (page.at === null) return;
    const s = page.state || {};
    const screen = SCREENS[page.at];
    text($("screen-count"), "Step " + (page.at + 1) + " of " + SCREENS.length);
    text($("screen-title"), {
      welcome: "Get started with Kestrine",
      accessibility: "Let Kestrine see what you point at",
      screen: "Let Kestrine take screenshots",
      mic: "Narrate with your voice",
      chrome: "Add the browser extension",
      agent: "Connect your coding agent",
      pick: "Make a practice pick",
      narrate: "Try a practice narration",
      done: "You’re all set",
    }[screen.id]);
    const focused = document.activeElement && $("screen-body").contains(document.activeElement)
      ? document.activeElement.textContent : null;
    $("screen-body").replaceChildren(...screens[screen.id](s).flat().filter(Boolean));
    $("back").hidden = page.at === 0;
    const last = page.at === SCREENS.length - 1;
    const done = screen.done ? screen.done(s) : true;
    const moot = screen.id === "chrome" && s.chromium === false;
    text($("next"), last ? "Finish" : page.at === 0 ? "Get started" : done || moot || !screen.done ? "Continue" : "Skip for now");
    // One way forward is primary: the step's own action while it is
    // offered, else going on.
    $("next").className = $("screen-body").querySelector("button.primary") ? "" : "primary";
    renderSteps();
    if (moved) {
      // The control that asked keeps the focus (Continue, pressed again,
      // goes on again); a screen reader hears where it is now.
      text($("screen-said"), "Step " + (page.at + 1) + " of " + SCREENS.length + ": " + $("screen-title").textContent);
      const keep = from && from.isConnected && !from.hidden ? from : $("next");
      keep.focus({ preventScroll: true });
    } else if (focused !== null) {
      // A redraw by the state's refresh keeps the focus on the same
      // control; when that went (a permission came, the sign-in moved
      // on), the screen's own action takes it, else the way on.
      const same = [...$("screen-body").querySelectorAll("button")].find((b) => b.textContent === focused);
      (same || $("screen-body").querySelector("button.primary") || $("next")).focus({ preventScroll: true });
    }
  }

  $("back").addEventListener("click", (e) => go(page.at - 1, e.currentTarget));
  $("next").addEventListener("click", (e) => {
    if (page.at < SCREENS.length - 1) {
      go(page.at + 1, e.currentTarget);
      return;
    }
    act(e.currentTarget, $("screen-error"), () => step("done"));
  });

  // ---- What the app reports ----

  function loadState(first) {
    return host.ask("app:setup").then((s) => {
      const next = s && typeof s === "object" ? s : {};
      const same = JSON.stringify(next) === JSON.stringify(page.state);
      page.state = next;
      if (first) {
        const at = typeof page.state.at === "number" ? page.state.at : 0;
        go(at);
      } else if (!same) {
        render(false);
      }
    }, (e) => {
      if (first) go(0);
      line($("screen-error"), iso(e.message));
    });
  }

  function loadAgents() {
    host.ask("app:agents").then((a) => {
      page.agents = a && typeof a === "object" ? a : {};
      render(false);
    }, (e) => line($("screen-error"), iso(e.message)));
  }

  function loadSettings() {
    host.ask("settings_get").then((s) => {
      if (!s || typeof s !== "object") return;
      kst.applyTheme(s.theme);
      page.hotkeys = chords(s.hotkeys);
      render(false);
    }, () => {});
  }

  host.on("mods", (m) => {
    page.mods = { ctrl: m.ctrl === true, alt: m.alt === true, shift: m.shift === true };
    for (const cap of document.querySelectorAll(".keycap[data-mod]")) {
      cap.classList.toggle("held", !!page.mods[cap.dataset.mod]);
    }
  });
  host.on("pick", (m) => {
    page.picked = m.pick && typeof m.pick === "object" ? m.pick : {};
    page.sent = null;
    if (page.state) page.state.pick = true;
    render(false);
  });
  host.on("pick_sent", (m) => {
    page.sent = { label: typeof m.label === "string" ? m.label : "your agent", clipboard: m.clipboard === true };
    render(false);
  });
  host.on("narrate", (m) => {
    page.narration = { state: m.state };
    render(false);
  });
  host.on("narration", (m) => {
    page.narration = typeof m.error === "string"
      ? { error: m.error, code: typeof m.code === "string" ? m.code : "" }
      : { text: typeof m.text === "string" ? m.text : "", picks: Array.isArray(m.picks) ? m.picks : [] };
    if (page.narration.text) page.narrated = true;
    // A sign-in that finished before this narration is no answer to how
    // it went: a failure now asks afresh.
    if (page.login && page.login.state === "done") page.login = null;
    render(false);
  });
  host.on("module_open", () => loadState(false));

  kst.dragRegions($("setup-bar"), []);
  loadSettings();
  loadState(true);
  setInterval(() => {
    if (!document.hidden) loadState(false);
  }, 1500);

  window.setupState = page;
})();
