// Models: the default model, the model map, what /v1/models exposes, the
// catalog and the per-model tuning.
(function () {
  "use strict";
  const { api, h, fill, table, cells, pill, flash, errorText, act } = window.Admin;
  let config = null;

  function agentOptions(selected) {
    const agents = (config.agents || []).filter((a) => a.id);
    const opts = agents.map((a) => h("option", { value: a.id, text: a.id + " — " + a.name, selected: a.id === selected }));
    if (selected && !agents.some((a) => a.id === selected)) opts.unshift(h("option", { value: selected, text: selected + " (không thấy)", selected: true }));
    return opts;
  }

  function mapRow(name, agentId) {
    const row = h("div", { class: "row map-row" },
      h("input", { type: "text", class: "map-name", placeholder: "tên model", value: name || "" }),
      "→",
      h("select", { class: "map-agent" }, agentOptions(agentId)),
      h("button", { class: "ghost", text: "Bỏ", onclick: () => row.remove() }));
    return row;
  }

  function render() {
    const c = config;
    const choices = [h("option", { value: "", text: "(môi trường: " + (c.env_default_agent || "—") + ")" })];
    for (const name of Object.keys(c.model_map || {})) choices.push(h("option", { value: name, text: "model " + name }));
    for (const a of c.agents || []) if (a.id) choices.push(h("option", { value: a.id, text: "agent " + a.id + " — " + a.name }));
    const sel = fill("default-agent", choices);
    sel.value = c.default_agent_override || "";
    fill("default-note", "hiệu lực: " + (c.default_agent || "—"));

    const rows = Object.entries(c.model_map || {}).map(([n, a]) => mapRow(n, a));
    fill("map-rows", rows.length ? rows : []);
    fill("map-note", c.model_map_override ? "đang dùng map đã lưu" : "đang dùng map của môi trường");
    if (c.agents && c.agents[0] && c.agents[0].error) flash("Không liệt kê được agent: " + c.agents[0].error, "bad");

    fill("exposed", table(["Model", "Agent id", "Tên agent"], (c.models || []).map((m) => h("tr", null, cells([m.id, m.agent_id, m.agent_name])))));

    fill("catalog", (c.catalog || []).map((p) => h("div", null,
      h("h2", { class: "muted", text: p.provider }),
      table(["Model id", "Tên", "Context", "Map tới", ""], p.models.map((m) => h("tr", null, cells([
        m.id, m.label, m.context,
        m.mapped ? pill(m.agent_id + (m.agent_name ? " (" + m.agent_name + ")" : ""), "ok") : pill("chưa map"),
        h("button", { class: "ghost", text: "Thêm vào map", onclick: () => document.getElementById("map-rows").appendChild(mapRow(m.id, "")) }),
        ])))))));

    const names = Object.keys(c.model_map || {});
    fill("tune-model", names.length ? names.map((n) => h("option", { value: n, text: n })) : [h("option", { value: "", text: "(chưa có model nào được map)" })]);
    const tune = Object.entries(c.model_tune || {});
    fill("tune-table", tune.length
      ? table(["Model", "Effort", "Fast mode"], tune.map(([n, t]) => h("tr", null, cells([n, t.effort || "—", t.fast_mode ? "bật" : "tắt"]))))
      : h("div", { class: "muted", text: "Chưa tinh chỉnh model nào." }));
  }

  async function load() {
    try {
      config = await api("/admin/api/config");
      render();
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  function post(body, done) {
    return api("/admin/api/config", { method: "POST", body }).then((r) => {
      flash(done, "ok");
      return load().then(() => r);
    });
  }

  const byId = (id) => document.getElementById(id);
  byId("refresh").addEventListener("click", load);
  byId("save-default").addEventListener("click", (ev) => act(ev.target, () =>
    post({ default_agent: byId("default-agent").value || null }, "Đã lưu model mặc định.")));
  byId("add-row").addEventListener("click", () => byId("map-rows").appendChild(mapRow("", "")));
  byId("save-map").addEventListener("click", (ev) => act(ev.target, () => {
    const map = {};
    for (const row of document.querySelectorAll(".map-row")) {
      const name = row.querySelector(".map-name").value.trim();
      const agent = row.querySelector(".map-agent").value;
      if (name && agent) map[name] = agent;
    }
    return post({ model_map: map }, "Đã lưu model map (" + Object.keys(map).length + " model).");
  }));
  byId("clear-map").addEventListener("click", (ev) => act(ev.target, () => post({ model_map: {} }, "Đã xóa model map đã lưu.")));
  byId("tune-apply").addEventListener("click", (ev) => act(ev.target, async () => {
    const r = await api("/admin/api/model-tune", { method: "POST", body: {
      model: byId("tune-model").value, effort: byId("tune-effort").value || null, fast_mode: byId("tune-fast").checked } });
    flash("Đã áp dụng cho " + r.model + " → " + r.agent + " (effort " + (r.effort || "—") + ", fast " + r.fast_mode + ").", "ok");
    await load();
  }));
  load();
})();
