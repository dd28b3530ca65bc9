// Install: readiness, provisioning one agent per model, and deprovisioning
// with a dry run whose list is what a real run would delete.
(function () {
  "use strict";
  const { api, h, fill, table, cells, pill, yesno, flash, errorText, act } = window.Admin;
  const byId = (id) => document.getElementById(id);
  let matched = {};

  async function loadStatus() {
    try {
      const s = await api("/admin/api/install/status");
      fill("status",
        h("div", { class: "card" }, h("div", { class: "k", text: "Token OAuth" }), h("div", { class: "v" }, yesno(s.token_present))),
        h("div", { class: "card" }, h("div", { class: "k", text: "Web session" }), h("div", { class: "v" }, yesno(s.session_captured))),
        h("div", { class: "card" }, h("div", { class: "k", text: "Model đã map" }), h("div", { class: "v", id: "models-mapped", text: String(s.models_mapped) })),
        h("div", { class: "card" }, h("div", { class: "k", text: "Sẵn sàng" }), h("div", { class: "v", id: "install-next" }, pill(s.next, s.ready ? "ok" : "warn"))));
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  function mapTable(obj, headers) {
    const rows = Object.entries(obj || {});
    return rows.length ? table(headers, rows.map(([k, v]) => h("tr", null, cells([k, v])))) : h("div", { class: "muted", text: "(trống)" });
  }

  function showError(target, e) {
    fill(target, h("div", { class: "flash bad", text: errorText(e) }));
  }

  byId("refresh").addEventListener("click", loadStatus);

  byId("provision").addEventListener("click", (ev) => act(ev.target, async () => {
    const text = byId("models-json").value.trim();
    let body = {};
    if (text) {
      try {
        body = { models: JSON.parse(text) };
      } catch (e) {
        throw new Error("Danh sách model không phải JSON hợp lệ: " + e.message);
      }
    }
    try {
      const r = await api("/admin/api/install", { method: "POST", body });
      fill("provision-result",
        h("div", { class: r.ok ? "flash ok" : "flash bad", text: r.ok ? "Provision xong." : "Một số model lỗi." }),
        h("h2", { text: "Đã tạo" }), mapTable(r.provisioned, ["Model", "Agent id"]),
        h("h2", { text: "Lỗi" }), mapTable(r.failed, ["Model", "Lý do"]),
        h("h2", { text: "Model map hiện tại" }), mapTable(r.model_map, ["Model", "Agent id"]));
      await loadStatus();
    } catch (e) {
      showError("provision-result", e);
    }
  }));

  byId("dry-run").addEventListener("click", (ev) => act(ev.target, async () => {
    const prefix = byId("prefix").value;
    try {
      const r = await api("/admin/api/deprovision", { method: "POST", body: { dry_run: true, prefix } });
      matched = r.matched || {};
      const ids = Object.keys(matched);
      byId("delete-selected").disabled = ids.length === 0;
      fill("deprovision-result", ids.length
        ? [h("p", { text: ids.length + " agent khớp — chọn những agent cần xóa:" }),
           table(["", "Agent id", "Tên"], ids.map((id) => h("tr", null,
             h("td", null, h("input", { type: "checkbox", class: "dep-pick", value: id, checked: true })), h("td", { text: id }), h("td", { text: matched[id] }))))]
        : h("div", { class: "muted", text: "Không có agent nào khớp." }));
    } catch (e) {
      byId("delete-selected").disabled = true;
      showError("deprovision-result", e);
    }
  }));

  byId("delete-selected").addEventListener("click", (ev) => {
    const ids = [...document.querySelectorAll(".dep-pick:checked")].map((c) => c.value);
    if (!ids.length || !confirm("Xóa vĩnh viễn " + ids.length + " agent trên nền tảng?")) return;
    act(ev.target, async () => {
      try {
        const r = await api("/admin/api/deprovision", { method: "POST", body: { dry_run: false, ids } });
        fill("deprovision-result",
          h("h2", { text: "Đã xóa" }), mapTable(r.deleted, ["Agent id", "Tên"]),
          h("h2", { text: "Lỗi" }), mapTable(r.failed, ["Agent id", "Lý do"]),
          r.map_pruned ? h("p", { text: "Đã bỏ khỏi model map: " + r.map_pruned.join(", ") }) : null);
        ev.target.disabled = true;
        await loadStatus();
      } catch (e) {
        showError("deprovision-result", e);
      }
    });
  });
  loadStatus();
})();
