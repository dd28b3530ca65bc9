// Overview: gateway status and counters, accounts and the default account's agents.
(function () {
  "use strict";
  const { api, h, fill, table, cells, card, pill, fmt, flash, errorText } = window.Admin;

  async function load() {
    try {
      const s = await api("/admin/api/stats");
      fill("stats",
        card("Phiên bản", s.version, "stat-version"),
        card("Upstream", s.upstream, "stat-upstream"),
        card("Cổng", s.port),
        card("Uptime", fmt.duration(s.uptime_s)),
        card("Request (ring)", fmt.int(s.requests_total), "stat-requests"),
        card("Tài khoản mặc định", s.default_account),
        card("API key", s.auth_enabled ? "bật · " + s.api_keys_managed + " key" : "tắt"),
        card("Tool relay", s.tool_relay ? "bật" : "tắt"),
        card("Web UI", s.ui && s.ui.mounted ? "/admin/ui/ [" + s.ui.source + "]" : "chưa build"));
      const statuses = Object.entries(s.by_status || {});
      fill("by-status", statuses.length
        ? table(["Mã", "Số request"], statuses.map(([code, n]) =>
            h("tr", null, h("td", null, pill(code, code < 400 ? "ok" : code < 500 ? "warn" : "bad")), h("td", { class: "num", text: fmt.int(n) }))), [1])
        : h("div", { class: "muted", text: "Chưa có request /v1 nào." }));
      fill("updated", "cập nhật " + new Date().toLocaleTimeString());
    } catch (e) {
      flash(errorText(e), "bad");
    }
    try {
      const a = await api("/admin/api/accounts");
      const agents = a.default_account_agents || [];
      fill("accounts",
        h("div", { class: "row" }, "Mặc định: ", pill(a.default, "ok"), " · tất cả: ", (a.accounts || []).join(", ")),
        agents.length && agents[0].error
          ? h("div", { class: "flash bad", text: "Không liệt kê được agent: " + agents[0].error })
          : table(["Agent id", "Tên"], agents.map((x) => h("tr", null, cells([x.id, x.name])))));
    } catch (e) {
      fill("accounts", h("div", { class: "flash bad", text: errorText(e) }));
    }
  }

  document.getElementById("refresh").addEventListener("click", load);
  load();
  setInterval(load, 15000);
})();
