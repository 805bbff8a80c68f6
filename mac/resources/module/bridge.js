// The page side of the app's bridge, and the few helpers both pages share.
//
// Requests go to the "host" message handler as {id, op, payload}; the app
// answers with hostReply(id, error, value) and tells the page things with
// hostEvent(message). Ops that begin with "app:" are the app's own; every
// other op goes to the hub unchanged.
(function () {
  "use strict";

  let next = 1;
  const waiting = new Map();
  const listeners = [];

  window.hostReply = function (id, error, value) {
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    if (error) {
      const e = new Error((error && error.message) || "something went wrong");
      if (error.code) e.code = error.code;
      w.reject(e);
    } else {
      w.resolve(value);
    }
  };

  window.hostEvent = function (message) {
    if (!message || typeof message.type !== "string") return;
    for (const l of listeners.slice()) {
      if (l.type && l.type !== message.type) continue;
      try {
        l.fn(message);
      } catch (e) {
        console.error(e);
      }
    }
  };

  window.host = {
    // Resolves with the reply's value, rejects with an Error carrying the
    // reply's message (and code, for the hub's coded errors).
    ask(op, payload) {
      const handlers = window.webkit && window.webkit.messageHandlers;
      if (!handlers || !handlers.host) {
        return Promise.reject(new Error("Kestrine isn’t listening to this page"));
      }
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        handlers.host.postMessage({ id, op, payload: payload || {} });
      });
    },
    // on(fn) hears every event; on(type, fn) only events of that type.
    on(type, fn) {
      if (typeof type === "function") listeners.push({ type: null, fn: type });
      else listeners.push({ type, fn });
    },
  };

  // ---- Shared helpers ----

  // el("button", {class: "primary", onclick}, "Text", child...): an element
  // with properties (attributes for names with a dash or "aria"/"data"
  // prefixes) and children (strings become text).
  function el(tag, props, ...kids) {
    const node = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === "class") node.className = v;
        else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
        else if (k.includes("-") || k === "role" || k === "for") node.setAttribute(k, v === true ? "" : v);
        else node[k] = v;
      }
    }
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      node.append(kid instanceof Node ? kid : String(kid));
    }
    return node;
  }

  // Small line icons, drawn in the text colour.
  const paths = {
    close: '<path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>',
    copy: '<rect x="5.5" y="5.5" width="8" height="8" rx="1.5" stroke="currentColor" stroke-width="1.4" fill="none"/><path d="M3.5 10.5h-1v-8h8v1" stroke="currentColor" stroke-width="1.4" fill="none"/>',
    open: '<path d="M9 2.5h4.5V7M13.5 2.5L7 9M11 9.5v4H2.5V5h4" stroke="currentColor" stroke-width="1.4" fill="none" stroke-linecap="round" stroke-linejoin="round"/>',
    trash: '<path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5" stroke="currentColor" stroke-width="1.4" fill="none" stroke-linejoin="round"/>',
    image: '<rect x="2" y="3" width="12" height="10" rx="1.5" stroke="currentColor" stroke-width="1.3" fill="none"/><path d="M3 12l3.5-4 2.5 3 1.5-1.5L13 12" stroke="currentColor" stroke-width="1.3" fill="none"/>',
    mic: '<rect x="6" y="2" width="4" height="8" rx="2" stroke="currentColor" stroke-width="1.4" fill="none"/><path d="M3.5 8a4.5 4.5 0 009 0M8 12.5V14" stroke="currentColor" stroke-width="1.4" fill="none" stroke-linecap="round"/>',
    check: '<path d="M3 8.5l3.2 3.2L13 4.8" stroke="currentColor" stroke-width="2" fill="none" stroke-linecap="round" stroke-linejoin="round"/>',
    // The agents' marks, as the overlay draws them.
    claude: '<g stroke="currentColor" stroke-width="1.8" stroke-linecap="round"><path d="M8 1.5v13M1.5 8h13M3.4 3.4l9.2 9.2M12.6 3.4l-9.2 9.2"/></g>',
    codex: '<path d="M8 1.5l5.6 3.25v6.5L8 14.5l-5.6-3.25v-6.5z" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round" fill="none"/><circle cx="8" cy="8" r="2" fill="currentColor"/>',
    gemini: '<path d="M8 1c.6 3.6 3.4 6.4 7 7-3.6.6-6.4 3.4-7 7-.6-3.6-3.4-6.4-7-7 3.6-.6 6.4-3.4 7-7z" fill="currentColor"/>',
    term: '<rect x="1.5" y="2.5" width="13" height="11" rx="2.5" stroke="currentColor" stroke-width="1.4" fill="none"/><path d="M4.5 6l2.2 2-2.2 2M8.5 10.5h3" stroke="currentColor" stroke-width="1.4" fill="none" stroke-linecap="round" stroke-linejoin="round"/>',
  };
  function icon(name) {
    const span = document.createElement("span");
    span.setAttribute("aria-hidden", "true");
    span.className = "ic";
    span.innerHTML = '<svg viewBox="0 0 16 16" width="16" height="16">' + (paths[name] || paths.term) + "</svg>";
    return span;
  }

  // The page follows the `theme` setting: "light", "dark", or the
  // system's appearance (any other value), which it keeps following. The
  // root's data-theme always names the theme shown, so that the palette
  // of each is written once; it is set as this script loads, before the
  // page is first drawn.
  const systemDark = window.matchMedia("(prefers-color-scheme: dark)");
  let chosenTheme = null;
  function applyTheme(theme) {
    chosenTheme = theme === "light" || theme === "dark" ? theme : null;
    document.documentElement.dataset.theme = chosenTheme || (systemDark.matches ? "dark" : "light");
  }
  systemDark.addEventListener("change", () => {
    if (!chosenTheme) applyTheme(null);
  });
  applyTheme(null);

  // Focus rings are for the keyboard: the root is marked while keys are in
  // use, so focus that a script moves (the drawer opening on a tab) shows
  // no ring until the user types, and a press of the pointer puts the
  // rings away again. `quietFocus` puts them away too (a page that opens
  // again starts without them).
  function quietFocus() {
    document.documentElement.classList.remove("keyboard");
  }
  window.addEventListener("keydown", (e) => {
    if (!e.metaKey && !e.ctrlKey) document.documentElement.classList.add("keyboard");
  }, true);
  window.addEventListener("pointerdown", quietFocus, true);

  // The modifier chords of the `hotkeys` setting, as the app reads them:
  // a chord that is missing or unusable takes its default, and chords that
  // clash give the defaults for all three.
  const MODS = [
    { name: "ctrl", glyph: "⌃", label: "Control" },
    { name: "alt", glyph: "⌥", label: "Option" },
    { name: "shift", glyph: "⇧", label: "Shift" },
    { name: "meta", glyph: "⌘", label: "Command" },
  ];
  const DEFAULT_CHORDS = { pick: ["alt"], narrate: ["ctrl", "alt"], save: ["ctrl", "alt", "shift"] };
  function chordOf(value) {
    if (!Array.isArray(value) || value.some((v) => typeof v !== "string")) return null;
    const names = MODS.map((m) => m.name).filter((n) => value.includes(n));
    return names.length ? names : null;
  }
  function chords(setting) {
    const s = setting && typeof setting === "object" && !Array.isArray(setting) ? setting : {};
    const out = {
      pick: chordOf(s.pick) || DEFAULT_CHORDS.pick,
      narrate: chordOf(s.narrate) || DEFAULT_CHORDS.narrate,
      save: chordOf(s.save) || DEFAULT_CHORDS.save,
    };
    if (out.save.join() === "ctrl,alt" && !("narrate" in s)) out.save = DEFAULT_CHORDS.save;
    const keys = [out.pick.join(), out.narrate.join(), out.save.join()];
    if (new Set(keys).size !== 3) return { ...DEFAULT_CHORDS };
    return out;
  }
  function glyphs(chord) {
    return MODS.filter((m) => chord.includes(m.name)).map((m) => m.glyph).join("");
  }
  function chordWords(chord) {
    return MODS.filter((m) => chord.includes(m.name)).map((m) => m.label).join("+");
  }

  // "just now", "5 min ago", "3 h ago", "yesterday", or the date.
  function ago(ms, now) {
    if (typeof ms !== "number" || !isFinite(ms) || ms <= 0) return "";
    const s = Math.max(0, ((now || Date.now()) - ms) / 1000);
    if (s < 45) return "just now";
    if (s < 3600) return Math.round(s / 60) + " min ago";
    if (s < 86400) return Math.round(s / 3600) + " h ago";
    if (s < 2 * 86400) return "yesterday";
    return new Date(ms).toLocaleDateString();
  }

  // How long a link has left: "never expires", "expires in 6 days", "expired".
  function expiry(ms, now) {
    if (ms === null || ms === undefined || ms === 0) return "never expires";
    if (typeof ms !== "number" || !isFinite(ms)) return "";
    const left = (ms - (now || Date.now())) / 1000;
    if (left <= 0) return "expired";
    if (left < 3600) return "expires in " + Math.max(1, Math.round(left / 60)) + " min";
    if (left < 86400) return "expires in " + Math.round(left / 3600) + " h";
    const days = Math.round(left / 86400);
    return "expires in " + days + (days === 1 ? " day" : " days");
  }

  // Runs `work` (a function returning a promise) for a control. While it
  // runs the control says it is busy (aria-busy) and a button takes no
  // second press, but the control stays enabled: a disabled control drops
  // the focus on the page, where the next key scrolls it. A select or a
  // box worked again meanwhile sends its new value too; once the last of
  // its requests is done, `control._settle` (when set) shows it as the
  // hub has it. A failure's message shows in `errorEl`, beside where the
  // user acted. Resolves with the result, or undefined after a failure
  // (or a press while busy).
  async function act(control, errorEl, work) {
    if (control && control._busy && control.tagName === "BUTTON") return undefined;
    if (errorEl) errorEl.textContent = "";
    if (control) {
      control._busy = (control._busy || 0) + 1;
      control.setAttribute("aria-busy", "true");
    }
    try {
      return await work();
    } catch (e) {
      if (errorEl) showError(errorEl, e);
      return undefined;
    } finally {
      if (control && --control._busy === 0) {
        control.removeAttribute("aria-busy");
        if (control._settle) control._settle();
      }
    }
  }
  function busy(control) {
    return !!(control && control._busy);
  }

  // Shows a failure in `errorEl`: its message, and under it the detail
  // the failure carries (`e.detail`), if any.
  function showError(errorEl, e) {
    const message = (e && e.message) || String(e);
    // A message may carry what the hub, a server or another machine said.
    if (e && e.detail) line(errorEl, iso(message), el("span", { class: "detail" }, iso(e.detail)));
    else line(errorEl, iso(message));
    if (errorEl._more) clamp(errorEl);
  }

  // A list kept in step with data by key: rows are made once per key and
  // updated in place, so a push touches only the rows it changes.
  // `make(item)` builds a row, `update(row, item)` brings it up to date
  // (cheaply: it should only write what differs).
  class KeyedList {
    constructor(container, { key, make, update, empty }) {
      this.container = container;
      this.key = key;
      this.make = make;
      this.update = update;
      this.emptyEl = empty || null;
      this.rows = new Map();
      this.items = [];
    }
    set(items) {
      this.items = items.slice();
      const seen = new Set();
      let cursor = this.container.firstChild;
      for (const item of this.items) {
        const k = this.key(item);
        if (seen.has(k)) continue;
        seen.add(k);
        let row = this.rows.get(k);
        if (!row) {
          row = this.make(item);
          row.dataset.key = k;
          this.rows.set(k, row);
        }
        this.update(row, item);
        if (row === cursor) {
          cursor = cursor.nextSibling;
        } else {
          this.container.insertBefore(row, cursor);
        }
      }
      for (const [k, row] of this.rows) {
        if (!seen.has(k)) {
          row.remove();
          this.rows.delete(k);
        }
      }
      this.showEmpty();
    }
    // One item changed or arrived: its row is updated, or made and put
    // first.
    upsert(item) {
      const k = this.key(item);
      const at = this.items.findIndex((i) => this.key(i) === k);
      if (at >= 0) {
        this.items[at] = item;
        this.update(this.rows.get(k), item);
        return;
      }
      this.items.unshift(item);
      const row = this.make(item);
      row.dataset.key = k;
      this.rows.set(k, row);
      this.update(row, item);
      this.container.prepend(row);
      this.showEmpty();
    }
    remove(k) {
      const row = this.rows.get(k);
      if (row) row.remove();
      this.rows.delete(k);
      this.items = this.items.filter((i) => this.key(i) !== k);
      this.showEmpty();
    }
    get(k) {
      return this.items.find((i) => this.key(i) === k);
    }
    showEmpty() {
      if (this.emptyEl) this.emptyEl.hidden = this.items.length > 0;
    }
  }

  // Sets a node's text only when it differs (keeps updates cheap).
  function text(node, value) {
    const v = value === undefined || value === null ? "" : String(value);
    if (node.textContent !== v) node.textContent = v;
  }

  // ---- Outside text ----
  //
  // What pages, other machines and servers wrote (names, titles, hosts,
  // messages) is shown one piece at a time, each in an isolate of its own
  // (<bdi>), so that its direction cannot reorder the page's words around
  // it. A name or a title also loses its bidirectional embeddings,
  // overrides and isolates (U+202A to U+202E, U+2066 to U+2069): inside
  // its isolate an override would still show "Invoice \u202Efdp.exe" as
  // "Invoice exe.pdf".
  const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
  function str(value) {
    return value === undefined || value === null ? "" : String(value);
  }
  // A name or a title as text, without bidirectional controls.
  function plain(value) {
    return str(value).replace(BIDI_CONTROLS, "");
  }
  // A piece of outside text, isolated.
  function iso(value) {
    const b = document.createElement("bdi");
    b.textContent = str(value);
    return b;
  }
  // A name or a title, isolated, without bidirectional controls.
  function name(value) {
    return iso(plain(value));
  }
  // A name or a title within text that holds no element (an attribute, an
  // option's label), isolated by FIRST STRONG ISOLATE and POP DIRECTIONAL
  // ISOLATE around it.
  function fsi(value) {
    return "\u2068" + plain(value) + "\u2069";
  }
  // Sets a node's content to `parts` (lists are flattened): strings are the
  // page's own words, nodes pieces of outside text (iso, name); empty
  // parts are left out. Rewritten only when it changed.
  function line(node, ...parts) {
    const kept = parts.flat(Infinity).filter((p) => p !== null && p !== undefined && p !== false && p !== "");
    const words = kept.map((p) => (p instanceof Node ? [p.nodeName, p.textContent] : String(p)));
    const sig = JSON.stringify(words);
    const shown = words.map((w) => (Array.isArray(w) ? w[1] : w)).join("");
    if (node._line === sig && node.textContent === shown) return;
    node._line = sig;
    node.replaceChildren(...kept.map((p) => (p instanceof Node ? p : String(p))));
  }
  // The values that are not empty, each made a piece by `piece`, with
  // `separator` between them: parts for line() and el().
  function joined(values, separator, piece) {
    const out = [];
    for (const v of values) {
      if (v === null || v === undefined || v === false || v === "") continue;
      if (out.length) out.push(separator);
      out.push(piece ? piece(v) : v);
    }
    return out;
  }

  // ---- Names that must fit ----
  //
  // A name too wide for its place is shortened where the difference is:
  // two sessions whose projects share a long beginning must not read the
  // same. The start stays, then an ellipsis, then the part from where the
  // name first differs from the most alike of the others; the whole name
  // stays where a screen reader and a hover find it. Cuts fall between
  // user-perceived characters, never inside one.
  const segmenter = typeof Intl === "object" && Intl.Segmenter
    ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
  function graphemes(s) {
    return segmenter ? Array.from(segmenter.segment(s), (g) => g.segment) : Array.from(s);
  }
  // The largest k in lo..hi for which test(k) holds (test holds for every
  // k below one that holds), or lo - 1 when none does.
  function most(lo, hi, test) {
    let best = lo - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (test(mid)) {
        best = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return best;
  }
  const SEPARATOR = /[\s\-_./·:]/;
  // How many characters `g` (a name's) and the name `other` share at
  // their start.
  function shared(g, other) {
    const o = graphemes(other);
    let i = 0;
    while (i < g.length && i < o.length && g[i] === o[i]) i++;
    return i;
  }
  // A name's characters `g`, where it first differs from the most alike
  // of `others` (`differs`), and where the end that shows it starts
  // (`from`): there, or for a name that is the beginning of another, at
  // its last few characters, and at the start of the word it cuts into,
  // when that begins near.
  function ends(full, others) {
    const g = graphemes(full);
    const n = g.length;
    let differs = 0;
    for (const other of others) if (other !== full) differs = Math.max(differs, shared(g, other));
    let from = Math.min(differs, Math.max(0, n - 8));
    for (let back = 0; back < 8 && from - back > 0; back++) {
      if (SEPARATOR.test(g[from - back]) || SEPARATOR.test(g[from - back - 1])) {
        from -= back;
        break;
      }
    }
    return { g, n, differs, from };
  }
  // `full` as it can show where `fits(text)` says what fits, told apart
  // from `others`.
  function shorten(full, others, fits) {
    if (fits(full)) return full;
    const { g, n, differs, from } = ends(full, others);
    const cut = (a, b) => g.slice(a, b).join("");
    // The start alone, while it reaches a little past the difference.
    const head = most(1, n - 1, (k) => fits(cut(0, k) + "…"));
    if (differs < n && head >= Math.min(n - 1, differs + 3)) return cut(0, head) + "…";
    // The start and the end, the end holding the difference.
    let start = most(0, from - 1, (k) => fits(cut(0, k) + "…" + cut(from, n)));
    // A start ends after a word, or is no start at all: "cl…" says less
    // than "…".
    if (start > 0 && !SEPARATOR.test(g[start - 1])) {
      let word = start - 1;
      while (word > 0 && !SEPARATOR.test(g[word - 1])) word--;
      start = word > 0 ? word : start >= 6 ? start : 0;
    }
    if (start >= 0) return cut(0, start) + "…" + cut(from, n);
    // The difference alone, cut at both ends: a piece that holds where
    // the name differs.
    const piece = (at) => {
      const lead = at > 0 ? "…" : "";
      const part = Math.max(1, most(1, n - at, (k) => fits(lead + cut(at, at + k) + (at + k < n ? "…" : ""))));
      return { at, part, text: lead + cut(at, at + part) + (at + part < n ? "…" : "") };
    };
    let p = piece(from);
    if (differs < n && p.at + p.part <= differs) {
      p = piece(Math.max(0, differs - Math.floor(p.part / 2)));
      if (p.at + p.part <= differs) p = piece(Math.max(0, differs - p.part + 1));
    }
    return p.text;
  }

  // `full` told apart from `all` by the end that shorten shows, and from
  // `alike` (names whose shortened form reads as its own) by a piece
  // from where it first differs from them: "…acme-cu…frontend".
  function apart(full, alike, all, fits) {
    const { g, n, from } = ends(full, all);
    let at = n;
    for (const other of alike) at = Math.min(at, shared(g, other));
    if (at >= from) return shorten(full, alike, fits);
    while (at > 0 && !SEPARATOR.test(g[at - 1])) at--;
    const cut = (a, b) => g.slice(a, b).join("");
    const piece = (start) => {
      const text = (k) => cut(0, start) + (start < at ? "…" : "") + cut(at, at + k) + (at + k < from ? "…" : "") + cut(from, n);
      const k = most(1, from - at, (k) => fits(text(k)));
      return k >= 1 ? { k, text: text(k) } : null;
    };
    // With the start while that leaves the piece a few characters, else
    // without it.
    const started = piece(at);
    if (started && started.k >= Math.min(4, from - at)) return started.text;
    const bare = piece(0);
    return (bare || started || { text: shorten(full, alike, fits) }).text;
  }

  // Names shown together (a list's rows, a select's options), each as its
  // `fits` lets it show ([{full, fits}]): each is shortened where it
  // differs from the others (shorten). Two may still read the same, each
  // told apart from another name by an end they share ("claude ·
  // …frontend" for "acme-portal-frontend", told from "acme-portal-backend",
  // and for "shop-frontend", told from "shop-backend"): those then show
  // where they differ from each other too, until every one reads
  // differently.
  function shortenAll(items) {
    const names = items.map((i) => i.full);
    const shown = items.map((i) => shorten(i.full, names, i.fits));
    for (let round = 0; round < 3; round++) {
      const alike = new Map();
      shown.forEach((t, i) => alike.set(t, (alike.get(t) || []).concat(i)));
      let changed = false;
      for (const same of alike.values()) {
        if (new Set(same.map((i) => names[i])).size < 2) continue;
        for (const i of same) {
          const others = same.map((j) => names[j]).filter((o) => o !== names[i]);
          const t = round === 0 ? apart(names[i], others, names, items[i].fits) : shorten(names[i], others, items[i].fits);
          if (t !== shown[i]) {
            shown[i] = t;
            changed = true;
          }
        }
      }
      if (!changed) break;
    }
    return shown;
  }

  const ruler = document.createElement("canvas").getContext("2d");
  function widthOf(node) {
    const s = getComputedStyle(node);
    const font = [s.fontStyle, s.fontWeight, s.fontSize, s.fontFamily].join(" ");
    return (t) => {
      ruler.font = font;
      return ruler.measureText(t).width;
    };
  }

  // Fills `select` with `rows` ([value, words, isName]: a name is outside
  // text) and selects `value`. A select cannot end its text in an
  // ellipsis, and cuts it under its arrow instead: a name wider than the
  // select's room is shortened (shorten), and the whole name is the
  // option's label for a screen reader and the select's title.
  function selectOptions(select, rows, value) {
    select._rows = rows.map(([v, words, isName]) => ({ value: v, words: isName ? plain(words) : str(words), isName: !!isName }));
    select._value = value;
    fitSelect(select);
  }
  // The room a select has for its text: as wide as its place lets it be,
  // less its own padding, border and arrow.
  function selectRoom(select) {
    const probe = select.cloneNode(false);
    probe.removeAttribute("id");
    probe.style.cssText = "position:absolute;visibility:hidden;width:auto;min-width:0;max-width:none;field-sizing:content";
    probe.append(new Option(""));
    select.after(probe);
    const frame = probe.getBoundingClientRect().width;
    probe.remove();
    const was = select.style.width;
    select.style.width = "100000px";
    const widest = select.getBoundingClientRect().width;
    select.style.width = was;
    return widest - frame - 2;
  }
  function fitSelect(select) {
    const rows = select._rows;
    let words = rows.map((r) => r.words);
    if (rows.some((r) => r.isName) && select.getClientRects().length) {
      const room = selectRoom(select);
      const width = widthOf(select);
      const fits = (t) => width(t) <= room;
      const named = rows.filter((r) => r.isName);
      const shown = shortenAll(named.map((r) => ({ full: r.words, fits })));
      words = rows.map((r) => (r.isName ? shown[named.indexOf(r)] : r.words));
    }
    const sig = JSON.stringify(rows.map((r, i) => [r.value, r.words, r.isName, words[i]]));
    if (select._sig !== sig) {
      select._sig = sig;
      select.replaceChildren(...rows.map((r, i) => {
        const o = el("option", { value: r.value }, r.isName ? fsi(words[i]) : words[i]);
        if (words[i] !== r.words) o.setAttribute("aria-label", fsi(r.words));
        return o;
      }));
    }
    // A select the user is working shows what they chose until the hub
    // has answered the last of it (act settles it then).
    if (!busy(select)) select.value = select._value;
    const at = rows.findIndex((r) => r.value === select._value);
    if (at >= 0 && words[at] !== rows[at].words) select.title = fsi(rows[at].words);
    else select.removeAttribute("title");
  }

  // Shows the name `full` on one line in `node`, shortened as a select's
  // names are when it is too wide; the whole name then stays in the node
  // for a screen reader, and is its title. The nodes of one `group` (a
  // list's rows) are fitted together, so that no two read the same; they
  // are fitted once the script that changed them is done.
  const fitGroups = new Map();  // group -> its nodes
  const unfitted = new Set();   // groups to fit
  function fitName(node, full, group) {
    node._fit = { full: plain(full), group };
    node.dataset.fit = "";
    if (!fitGroups.has(group)) fitGroups.set(group, new Set());
    fitGroups.get(group).add(node);
    if (!unfitted.size) {
      queueMicrotask(() => {
        const groups = [...unfitted];
        unfitted.clear();
        for (const g of groups) fitGroup(g);
      });
    }
    unfitted.add(group);
  }
  function fitGroup(group) {
    const nodes = fitGroups.get(group);
    if (!nodes) return;
    for (const node of nodes) if (!node.isConnected) nodes.delete(node);
    // Whole, each may fit; else it is as wide as its place lets it be.
    // Each is measured on one line, as it shows without the focus: the row
    // or option the keyboard is on shows its name whole over as many lines
    // as it takes (common.css), where any name would fit, and a name
    // fitted there would be cut plain, where it differs, once the focus
    // moved on.
    for (const node of nodes) {
      line(node, name(node._fit.full));
      node.style.whiteSpace = "nowrap";
    }
    const items = [...nodes].map((node) => {
      const full = node._fit.full;
      if (!node.getClientRects().length || node.scrollWidth <= node.clientWidth) return { node, full, fits: () => true };
      const s = getComputedStyle(node);
      const room = node.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 1;
      const width = widthOf(node);
      return { node, full, fits: (t) => width(t) <= room };
    });
    for (const node of nodes) node.style.whiteSpace = "";
    const shown = shortenAll(items);
    items.forEach(({ node, full }, i) => {
      if (shown[i] === full) {
        node.removeAttribute("title");
        return;
      }
      line(node, el("span", { "aria-hidden": "true" }, name(shown[i])), el("span", { class: "sr-only" }, name(full)));
      node.title = fsi(full);
    });
  }

  // Fits again what `root` shows of names and selects: its room changed
  // (the window was resized, a hidden part came into view).
  function refit(root) {
    for (const s of (root || document).querySelectorAll("select")) if (s._rows) fitSelect(s);
    const groups = new Set();
    for (const n of (root || document).querySelectorAll("[data-fit]")) if (n._fit) groups.add(n._fit.group);
    for (const g of groups) fitGroup(g);
  }

  // A line that may be too long for its row, and end in an ellipsis: its
  // whole text is its title, for the pointer, and the row shows it whole
  // while the keyboard is in it (common.css). Call after each change.
  function wholeLine(node) {
    const whole = [...node.childNodes].map((c) => (c.nodeName === "BDI" ? fsi(c.textContent) : c.textContent)).join("");
    if (!whole) node.removeAttribute("title");
    else if (node.title !== whole) node.title = whole;
  }

  // ---- Long texts ----
  //
  // A text that may run long (what a server or another machine answered)
  // takes three lines at most and ends in an ellipsis; "More", after it,
  // shows the whole of it (a screen reader reads it whole anyway). Call
  // again after the text changes: a new text starts folded.
  function clamp(node) {
    let more = node._more;
    if (!more) {
      node.classList.add("clamp");
      more = el("button", { class: "link small more", "aria-expanded": "false", hidden: true }, "More");
      more.addEventListener("click", () => fold(!node.classList.contains("open")));
      node._more = more;
      node.after(more);
      if (window.ResizeObserver) new ResizeObserver(() => check()).observe(node);
    }
    function fold(open) {
      node.classList.toggle("open", open);
      text(more, open ? "Less" : "More");
      more.setAttribute("aria-expanded", String(open));
      check();
    }
    function check() {
      more.hidden = !node.classList.contains("open") && !(node.scrollHeight > node.clientHeight + 1);
    }
    if (node._folded !== node.textContent) {
      node._folded = node.textContent;
      fold(false);
    }
    check();
  }

  // ---- Sheets ----
  //
  // A sheet (a dialog over the page, aria-modal) holds the keyboard while
  // it is up: the rest of the page is inert, so neither a key nor a click
  // reaches what it covers; Tab and Shift-Tab go round its own controls;
  // and when it goes, the focus goes back where it was. `live` are the
  // elements left as they are: the window's own close button, and lines
  // of news that hold no control (a screen reader still hears them).
  let held = null;
  function holdSheet(sheet, live) {
    if (held && held.sheet === sheet) return;
    releaseSheet();
    const spared = live || [];
    const inert = [];
    const quiet = (e) => {
      if (e.inert || /^(SCRIPT|STYLE|LINK)$/.test(e.tagName) || spared.includes(e)) return;
      if (!spared.some((l) => e.contains(l))) {
        e.inert = true;
        inert.push(e);
        return;
      }
      for (const c of e.children) quiet(c);
    };
    for (let node = sheet; node.parentElement && node !== document.body; node = node.parentElement) {
      for (const other of node.parentElement.children) if (other !== node) quiet(other);
    }
    held = { sheet, inert, before: document.activeElement };
  }
  function releaseSheet() {
    if (!held) return;
    const { sheet, inert, before } = held;
    held = null;
    for (const e of inert) e.inert = false;
    const lost = !document.activeElement || document.activeElement === document.body || sheet.contains(document.activeElement);
    if (lost && before && before !== document.body && before.isConnected) before.focus({ preventScroll: true });
  }
  function stops(sheet) {
    return [...sheet.querySelectorAll("button, select, input, textarea, a[href], [tabindex]")].filter((e) =>
      e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden");
  }
  window.addEventListener("keydown", (e) => {
    if (!held || e.key !== "Tab" || e.metaKey || e.ctrlKey || e.altKey) return;
    const all = stops(held.sheet);
    const at = all.indexOf(document.activeElement);
    const edge = e.shiftKey ? at <= 0 : at === -1 || at === all.length - 1;
    if (!edge) return;
    e.preventDefault();
    if (all.length) all[e.shiftKey ? all.length - 1 : 0].focus();
  }, true);

  // ---- Focus that stays ----
  //
  // The control the keyboard is on may go: its row removed, a button
  // hidden once it has done its work, a part drawn again. The focus then
  // goes to the control that takes its place, nearest where it was (the
  // next in its row or its list, else in what holds them), and never to
  // the page itself, where the next key would scroll it. A page that
  // knows better (a new screen, a sheet) moves the focus itself first.
  // Focus that the pointer put away (a click beside every control) stays
  // away.
  let kept = null;  // {el, path}: the control, and [parent, index] outward
  document.addEventListener("focusin", (e) => {
    const path = [];
    for (let n = e.target; n.parentElement && n !== document.body; n = n.parentElement) {
      path.push([n.parentElement, Array.prototype.indexOf.call(n.parentElement.children, n)]);
    }
    kept = { el: e.target, path };
  }, true);
  window.addEventListener("pointerdown", () => {
    kept = null;
  }, true);
  const STOPS = "button, select, input, textarea, a[href], [tabindex]";
  function usable(e) {
    return e.isConnected && !e.disabled && !e.closest("[inert]") && e.getClientRects().length > 0 &&
      getComputedStyle(e).visibility !== "hidden";
  }
  function firstStop(root) {
    const all = root.matches(STOPS) ? [root] : [];
    all.push(...root.querySelectorAll(STOPS));
    return all.find((e) => e.tabIndex >= 0 && usable(e)) || null;
  }
  function keepFocus() {
    if (!kept) return;
    const now = document.activeElement;
    if (now && now !== document.body && now !== kept.el) return;
    if (usable(kept.el)) {
      // Taken out and put back (a row moved): it has the focus again.
      if (now !== kept.el) kept.el.focus({ preventScroll: true });
      return;
    }
    for (const [parent, index] of kept.path) {
      if (!parent.isConnected || !parent.getClientRects().length) continue;
      if (held && !held.sheet.contains(parent)) {
        const first = stops(held.sheet)[0];
        if (first) first.focus();
        return;
      }
      const kids = [...parent.children];
      for (const k of kids.slice(index).concat(kids.slice(0, index).reverse())) {
        const next = firstStop(k);
        if (next) {
          next.focus();
          return;
        }
      }
    }
  }
  new MutationObserver(keepFocus).observe(document.documentElement, {
    subtree: true, childList: true, attributes: true, attributeFilter: ["hidden", "disabled", "inert", "class", "style"],
  });

  // Tells the app which parts of the page drag the window: `drag` and
  // `skip` are elements (or lists of them) whose boxes are sent.
  function dragRegions(drag, skip) {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return [r.x, r.y, r.width, r.height];
    };
    host.ask("app:drag_regions", {
      drag: [].concat(drag).filter(Boolean).map(box),
      skip: [].concat(skip).filter(Boolean).map(box),
    }).catch(() => {});
  }

  window.kst = { el, icon, applyTheme, quietFocus, showError, chords, glyphs, chordWords, MODS, DEFAULT_CHORDS, ago, expiry, act, busy, KeyedList, text, plain, iso, name, fsi, line, joined, dragRegions, shorten, shortenAll, selectOptions, fitName, refit, wholeLine, holdSheet, releaseSheet, clamp };
})();
