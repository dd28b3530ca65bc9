// Usage: the gateway's own measurements over a range, the estimated cost
// from the price map, a chart of requests and tokens per model, recent requests.
(function () {
  "use strict";
  const { api, h, fill, table, cells, card, pill, fmt, flash, errorText } = window.Admin;
  const SVG = "http://www.w3.org/2000/svg";
  let range = new URLSearchParams(location.search).get("range") || "today";

  function s(tag, attrs, text) {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
    if (text !== undefined) el.textContent = text;
    return el;
  }

  // Two bars per model, each scaled to its own largest value.
  function chart(models) {
    if (!models.length) return h("div", { class: "muted", text: "Không có dữ liệu trong khoảng này." });
    const labelW = 170, barW = 360, rowH = 34, width = labelW + 2 * (barW + 80);
    const maxReq = Math.max(1, ...models.map((m) => m.requests));
    const maxTok = Math.max(1, ...models.map((m) => m.in_tokens + m.out_tokens));
    const svg = s("svg", { width, height: models.length * rowH + 24, viewBox: "0 0 " + width + " " + (models.length * rowH + 24), role: "img", "aria-label": "requests and tokens per model" });
    svg.appendChild(s("text", { x: labelW, y: 12 }, "request"));
    svg.appendChild(s("text", { x: labelW + barW + 80, y: 12 }, "token"));
    models.forEach((m, i) => {
      const y = 20 + i * rowH;
      const tokens = m.in_tokens + m.out_tokens;
      const rw = Math.max(1, (m.requests / maxReq) * barW), tw = Math.max(1, (tokens / maxTok) * barW);
      svg.appendChild(s("text", { x: 0, y: y + 16 }, m.model.length > 24 ? m.model.slice(0, 23) + "…" : m.model));
      const r = s("rect", { class: "bar-req", x: labelW, y: y + 4, width: rw, height: 16, rx: 3 });
      r.appendChild(s("title", {}, m.model + ": " + m.requests + " request"));
      svg.appendChild(r);
      svg.appendChild(s("text", { x: labelW + rw + 6, y: y + 16 }, fmt.int(m.requests)));
      const t = s("rect", { class: "bar-tok", x: labelW + barW + 80, y: y + 4, width: tw, height: 16, rx: 3 });
      t.appendChild(s("title", {}, m.model + ": " + tokens + " token"));
      svg.appendChild(t);
      svg.appendChild(s("text", { x: labelW + barW + 80 + tw + 6, y: y + 16 }, fmt.int(tokens)));
    });
    return svg;
  }

  async function load() {
    for (const b of document.querySelectorAll("#ranges [data-range]")) b.classList.toggle("on", b.dataset.range === range);
    try {
      const u = await api("/admin/api/usage?range=" + encodeURIComponent(range));
      const t = u.totals;
      fill("totals",
        card("Request", fmt.int(t.requests), "total-requests"),
        card("Token vào", fmt.int(t.in_tokens)),
        card("Token ra", fmt.int(t.out_tokens)),
        card("Thời gian TB", fmt.int(t.avg_ms) + " ms"),
        card("Chi phí ước tính", t.est_cost === null ? "—" : fmt.usd(t.est_cost), "total-cost"));
      fill("usage-note", "Từ " + fmt.time(u.since) + " (" + u.range + "). Số token là ước tính của gateway." +
        (u.price_map_configured ? "" : " Chưa có bảng giá (price_map ở trang Cài đặt) nên chưa tính được chi phí."));
      fill("chart", chart(u.by_model));
      fill("by-model", u.by_model.length
        ? table(["Model", "Request", "Token vào", "Token ra", "TB ms", "Chi phí"], u.by_model.map((m) => h("tr", null, cells([
            m.model, fmt.int(m.requests), fmt.int(m.in_tokens), fmt.int(m.out_tokens), fmt.int(m.avg_ms),
            m.est_cost === null ? pill("chưa có giá") : fmt.usd(m.est_cost)], [1, 2, 3, 4, 5]))), [1, 2, 3, 4, 5])
        : h("div", { class: "muted", text: "Không có request nào trong khoảng này." }));
    } catch (e) {
      flash(errorText(e), "bad");
    }
    try {
      const logs = await api("/admin/api/logs");
      const rows = logs.data.slice(0, 20).map((e) => h("tr", null, cells([fmt.time(e.ts), e.method, e.path, String(e.status), e.account, e.model, e.ms + " ms"])));
      fill("recent", rows.length ? table(["Lúc", "Method", "Path", "Mã", "Tài khoản", "Model", "Thời gian"], rows) : h("div", { class: "muted", text: "Chưa có request nào." }));
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  for (const b of document.querySelectorAll("#ranges [data-range]")) {
    b.addEventListener("click", () => {
      range = b.dataset.range;
      history.replaceState(null, "", location.pathname + "?" + new URLSearchParams(Object.assign(Object.fromEntries(new URLSearchParams(location.search)), { range })));
      load();
    });
  }
  document.getElementById("refresh").addEventListener("click", load);
  load();
})();
