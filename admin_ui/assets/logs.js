// Logs: the in-memory request ring, the stored traces and one trace's bodies.
(function () {
  "use strict";
  const { api, h, fill, table, cells, card, pill, fmt, flash, errorText, act } = window.Admin;
  const byId = (id) => document.getElementById(id);

  function statusPill(code) {
    return pill(String(code), code < 400 ? "ok" : code < 500 ? "warn" : "bad");
  }

  // JSON bodies are shown indented; anything else as it was stored.
  function pretty(text) {
    if (text === null || text === undefined) return "(không lưu)";
    try {
      return JSON.stringify(JSON.parse(text), null, 2);
    } catch (e) {
      return text;
    }
  }

  async function loadRing() {
    try {
      const r = await api("/admin/api/logs");
      fill("ring", r.data.length
        ? table(["Lúc", "Method", "Path", "Mã", "Tài khoản", "Model", "ms"], r.data.map((e) =>
            h("tr", null, cells([fmt.time(e.ts), e.method, e.path, statusPill(e.status), e.account, e.model, String(e.ms)], [6]))), [6])
        : h("div", { class: "muted", text: "Chưa có request /v1 nào từ khi gateway chạy." }));
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  async function loadTraces() {
    try {
      const r = await api("/admin/api/traces?limit=" + byId("trace-limit").value);
      fill("trace-enabled", r.enabled ? pill("đang ghi trace", "ok") : pill("trace tắt (GATEWAY_TRACE_BODIES)", "warn"));
      fill("traces", r.data.length
        ? table(["#", "Lúc", "Path", "Model", "Mã", "ms", "Stream", "Request", "Response"], r.data.map((t) => h("tr", {
            class: "clickable trace-row", "data-id": t.id, onclick: () => openTrace(t.id) }, cells([
            String(t.id), fmt.time(t.ts), t.path, t.model, statusPill(t.status), String(t.ms), t.stream ? "có" : "",
            (t.req_preview || "").slice(0, 80), (t.resp_preview || "").slice(0, 80)]))))
        : h("div", { class: "muted", id: "no-traces", text: "Không có trace nào." }));
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  async function openTrace(id) {
    try {
      const t = await api("/admin/api/traces/" + encodeURIComponent(id));
      for (const row of document.querySelectorAll(".trace-row")) row.classList.toggle("sel", row.dataset.id === String(id));
      fill("detail-title", "Trace #" + t.id + " · " + t.method + " " + t.path);
      fill("detail-meta", card("Lúc", fmt.time(t.ts)), card("Tài khoản", t.account), card("Model", t.model), card("Mã", String(t.status)),
        card("Thời gian", t.ms + " ms"), card("Byte request", fmt.int(t.req_bytes)), card("Byte response", fmt.int(t.resp_bytes)));
      byId("detail-req").textContent = pretty(t.req_body);
      byId("detail-resp").textContent = pretty(t.resp_body);
      byId("detail-panel").hidden = false;
      byId("detail-panel").scrollIntoView({ block: "nearest" });
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  byId("refresh").addEventListener("click", () => { loadRing(); loadTraces(); });
  byId("trace-limit").addEventListener("change", loadTraces);
  byId("detail-close").addEventListener("click", () => (byId("detail-panel").hidden = true));
  byId("clear-traces").addEventListener("click", (ev) => {
    if (!confirm("Xóa toàn bộ trace đã lưu?")) return;
    act(ev.target, async () => {
      await api("/admin/api/traces/clear", { method: "POST" });
      byId("detail-panel").hidden = true;
      flash("Đã xóa toàn bộ trace.", "ok");
      await loadTraces();
    });
  });
  loadRing();
  loadTraces();
})();
