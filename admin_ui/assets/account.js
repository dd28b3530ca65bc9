// Account: the identity the gateway holds, logout, the web-session capture
// (started here, then polled) and the platform's billing figures.
(function () {
  "use strict";
  const { api, h, fill, table, cells, card, pill, yesno, fmt, flash, errorText, act } = window.Admin;
  const byId = (id) => document.getElementById(id);
  let polling = null;

  async function loadIdentity() {
    try {
      const a = await api("/admin/api/account");
      fill("identity",
        card("Tài khoản", a.account_id, "acct-id"),
        card("Upstream", a.upstream),
        h("div", { class: "card" }, h("div", { class: "k", text: "Đã kết nối" }), h("div", { class: "v", id: "acct-connected" }, yesno(a.connected))),
        h("div", { class: "card" }, h("div", { class: "k", text: "Token file" }), h("div", { class: "v" }, yesno(a.token_present))),
        card("Hết hạn lúc", a.expires_at ? fmt.time(a.expires_at) : "—"),
        h("div", { class: "card" }, h("div", { class: "k", text: "Đã hết hạn" }), h("div", { class: "v" }, yesno(a.expired))),
        h("div", { class: "card" }, h("div", { class: "k", text: "Web session đã lưu" }), h("div", { class: "v" }, yesno(a.has_saved_session))));
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  function showCapture(s) {
    const kind = s.status === "done" ? "ok" : s.status === "error" ? "bad" : s.status === "running" ? "warn" : null;
    fill("capture-state", pill(s.status, kind), h("span", { id: "capture-message", text: s.message || "" }),
      s.has_session === undefined ? null : h("span", { class: "muted" }, " · session: ", yesno(s.has_session)));
  }

  async function pollCapture() {
    try {
      const s = await api("/admin/api/capture-session/status");
      showCapture(s);
      if (s.status !== "running") {
        stopPolling();
        if (s.status === "done") {
          flash(s.message, "ok");
          loadIdentity();
          loadBilling();
        }
      }
      return s;
    } catch (e) {
      stopPolling();
      if (e.status === 404) {
        fill("capture-state", h("span", { class: "muted", text: "Bản gateway này không có chức năng chụp session từ trang admin — chạy `cvg capture-session`." }));
        byId("capture").disabled = true;
      } else {
        fill("capture-state", h("span", { class: "flash bad", text: errorText(e) }));
      }
      return null;
    }
  }

  function stopPolling() {
    if (polling) clearInterval(polling);
    polling = null;
  }

  async function startCapture() {
    const s = await api("/admin/api/capture-session", { method: "POST", body: { reuse_profile: byId("reuse-profile").checked } });
    showCapture(s);
    stopPolling();
    polling = setInterval(pollCapture, 1500);
  }

  async function loadBilling() {
    try {
      const b = await api("/admin/api/billing");
      const parts = [];
      if (b && b.plan) parts.push(h("div", { class: "grid" },
        card("Gói", b.plan.name || b.plan.id || "—"),
        card("Giá / tháng", b.plan.monthlyPriceUsd === undefined ? "—" : fmt.usd(b.plan.monthlyPriceUsd))));
      const c = b && b.orbCostsAndUsage;
      if (c) {
        parts.push(h("div", { class: "grid" }, card("Tổng chi phí", fmt.usd(c.totalCost), "billing-total"), card("Tạm tính", fmt.usd(c.subtotalCost))));
        const per = c.perPriceCosts || [];
        if (per.length) parts.push(table(["Hạng mục", "Số lượng", "Tạm tính", "Tổng"], per.map((p) =>
          h("tr", null, cells([p.name || (p.price && p.price.name) || p.priceId || "—", p.quantity, fmt.usd(p.subtotal), fmt.usd(p.total)], [1, 2, 3]))), [1, 2, 3]));
      }
      parts.push(h("details", null, h("summary", { class: "muted", text: "JSON gốc" }), h("pre", { text: JSON.stringify(b, null, 2) })));
      fill("billing", parts);
    } catch (e) {
      fill("billing", h("div", { class: e.status === 501 ? "flash" : "flash bad", id: "billing-error", text: errorText(e) }));
    }
  }

  byId("refresh").addEventListener("click", () => { loadIdentity(); pollCapture(); });
  byId("billing-refresh").addEventListener("click", loadBilling);
  byId("capture").addEventListener("click", (ev) => act(ev.target, startCapture));
  byId("reauth").addEventListener("click", (ev) => act(ev.target, () => api("/admin/api/account/reauth", { method: "POST" })));
  byId("logout").addEventListener("click", (ev) => {
    if (!confirm("Xóa token và web session đã lưu, đồng thời xóa model mặc định và model map đã lưu?")) return;
    act(ev.target, async () => {
      const r = await api("/admin/api/account/logout", { method: "POST" });
      fill("account-note", "Đã đăng xuất — file đã xóa: " + (r.removed.length ? r.removed.join(", ") : "(không có)") + ". Tiếp theo: " + r.next + ".");
      flash("Đã đăng xuất.", "ok");
      await loadIdentity();
    });
  });

  loadIdentity();
  pollCapture().then((s) => { if (s && s.status === "running") polling = setInterval(pollCapture, 1500); });
  loadBilling();
})();
