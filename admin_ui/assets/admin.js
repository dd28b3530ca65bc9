// Shared helpers of the admin pages: the admin API with the admin key, a small
// element builder (text is always set as text, never parsed as HTML),
// formatting, messages and the keyboard shortcuts of [data-key] elements.
(function () {
  "use strict";

  // An admin key given as ?key= is kept for this tab and carried by the menu.
  const params = new URLSearchParams(location.search);
  if (params.get("key")) sessionStorage.setItem("cvg_admin_key", params.get("key"));
  const adminKey = sessionStorage.getItem("cvg_admin_key") || "";
  if (adminKey) {
    for (const a of document.querySelectorAll("a[data-nav], a.brand")) {
      const u = new URL(a.getAttribute("href"), location.origin);
      u.searchParams.set("key", adminKey);
      a.setAttribute("href", u.pathname + u.search);
    }
  }

  class ApiError extends Error {
    constructor(status, message, code) {
      super(message);
      this.status = status;
      this.code = code || "";
    }
  }

  async function api(path, options) {
    const opts = Object.assign({ method: "GET" }, options || {});
    const headers = { Accept: "application/json" };
    if (adminKey) headers.Authorization = "Bearer " + adminKey;
    const init = { method: opts.method, headers: headers, credentials: "same-origin" };
    if (opts.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body);
    }
    const res = await fetch(path, init);
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const err = data && data.error ? data.error : {};
      throw new ApiError(res.status, err.message || (data && data.detail) || "HTTP " + res.status, err.code);
    }
    return data;
  }

  function h(tag, attrs) {
    const el = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === null || v === undefined || v === false) continue;
        if (k === "class") el.className = v;
        else if (k === "text") el.textContent = v;
        else if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
        else if (k === "value") el.value = v;
        else if (k === "checked") el.checked = !!v;
        else el.setAttribute(k, v === true ? "" : String(v));
      }
    }
    for (let i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }

  function append(el, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) child.forEach((c) => append(el, c));
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }

  function fill(target, ...children) {
    const el = typeof target === "string" ? document.getElementById(target) : target;
    el.replaceChildren();
    append(el, children);
    return el;
  }

  function table(headers, rows, numeric) {
    const num = new Set(numeric || []);
    return h("table", null,
      h("thead", null, h("tr", null, headers.map((t, i) => h("th", { class: num.has(i) ? "num" : null, text: t })))),
      h("tbody", null, rows));
  }

  function cells(values, numeric) {
    const num = new Set(numeric || []);
    return values.map((v, i) => (v instanceof Node ? h("td", null, v) : h("td", { class: num.has(i) ? "num" : null, text: v === null || v === undefined ? "—" : String(v) })));
  }

  function card(label, value, id) {
    return h("div", { class: "card" }, h("div", { class: "k", text: label }), h("div", { class: "v", id: id || null, text: value }));
  }

  function pill(text, kind) {
    return h("span", { class: "pill" + (kind ? " " + kind : ""), text: text });
  }

  function yesno(v) {
    if (v === null || v === undefined) return pill("—");
    return v ? pill("có", "ok") : pill("không", "bad");
  }

  const fmt = {
    int: (n) => (n === null || n === undefined ? "—" : Number(n).toLocaleString("en-US")),
    usd: (n) => (n === null || n === undefined ? "—" : "$" + Number(n).toFixed(4)),
    time: (ts) => (ts ? new Date(ts * 1000).toLocaleString() : "—"),
    duration: (s) => {
      s = Math.max(0, Math.floor(s || 0));
      const d = Math.floor(s / 86400), hh = Math.floor((s % 86400) / 3600), mm = Math.floor((s % 3600) / 60);
      return (d ? d + "d " : "") + (d || hh ? hh + "h " : "") + mm + "m " + (s % 60) + "s";
    },
  };

  let flashTimer = null;
  function flash(message, kind) {
    const el = document.getElementById("flash");
    if (!el) return;
    el.textContent = message;
    el.className = "flash" + (kind ? " " + kind : "");
    el.hidden = false;
    clearTimeout(flashTimer);
    if (kind !== "bad") flashTimer = setTimeout(() => (el.hidden = true), 6000);
  }

  function errorText(e) {
    return e && e.code ? e.message + " (" + e.code + ")" : String((e && e.message) || e);
  }

  // Runs an action of a button, keeping it disabled meanwhile; failures are shown.
  async function act(button, fn) {
    if (button) button.disabled = true;
    try {
      return await fn();
    } catch (e) {
      flash(errorText(e), "bad");
    } finally {
      if (button) button.disabled = false;
    }
  }

  // One letter presses the element carrying it in data-key, outside text fields.
  document.addEventListener("keydown", (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey || ev.isComposing) return;
    const t = ev.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    if (ev.key.length !== 1) return;
    const target = document.querySelector('[data-key="' + CSS.escape(ev.key.toLowerCase()) + '"]');
    if (!target || target.disabled) return;
    ev.preventDefault();
    target.click();
  });

  window.Admin = { api, h, fill, table, cells, card, pill, yesno, fmt, flash, errorText, act, ApiError };
})();
