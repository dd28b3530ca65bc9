// Settings: the runtime settings stored by the gateway, the self-restart, and
// the client API keys (created, shown once, deleted).
(function () {
  "use strict";
  const { api, h, fill, table, cells, fmt, flash, errorText, act } = window.Admin;
  const byId = (id) => document.getElementById(id);
  let current = null;

  function showSettings(s) {
    current = s;
    byId("tool_relay").checked = !!s.tool_relay;
    byId("poll_interval").value = s.poll_interval;
    byId("run_timeout").value = s.run_timeout;
    byId("bind_host").value = s.bind_host;
    byId("bind_port").value = s.bind_port;
    byId("price_map").value = Object.keys(s.price_map || {}).length ? JSON.stringify(s.price_map, null, 2) : "";
    fill("settings-note", "upstream " + s.upstream + " · cổng mặc định " + s.bind_port_default + " · admin key " +
      (s.admin_key_set ? "đã đặt" : "chưa đặt") + (s.restart_supported ? "" : " · tự khởi động lại: không hỗ trợ"));
    byId("restart").disabled = !s.restart_supported;
  }

  async function loadSettings() {
    try {
      showSettings(await api("/admin/api/settings"));
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  async function loadKeys() {
    try {
      const r = await api("/admin/api/keys");
      fill("env-keys", r.env_keys ? r.env_keys + " key từ môi trường (SHIM_API_KEYS)" : "");
      fill("keys", r.data.length
        ? table(["#", "Nhãn", "Tiền tố", "Tạo lúc", "Dùng lần cuối", ""], r.data.map((k) => h("tr", { class: "key-row", "data-id": k.id }, cells([
            String(k.id), k.label || "—", h("code", { text: k.key_prefix }), fmt.time(k.created_ts), fmt.time(k.last_used_ts),
            h("button", { class: "danger", text: "Xóa", onclick: (ev) => deleteKey(ev.target, k) })]))))
        : h("div", { class: "muted", id: "no-keys", text: "Chưa có key nào được tạo ở đây: /v1 mở cho mọi client trên máy này (trừ khi có key từ môi trường)." }));
    } catch (e) {
      flash(errorText(e), "bad");
    }
  }

  function deleteKey(button, k) {
    if (!confirm("Xóa key #" + k.id + (k.label ? " (" + k.label + ")" : "") + "? Client dùng key này sẽ bị từ chối.")) return;
    act(button, async () => {
      await api("/admin/api/keys/" + k.id, { method: "DELETE" });
      flash("Đã xóa key #" + k.id + ".", "ok");
      await loadKeys();
    });
  }

  function collect() {
    const body = { tool_relay: byId("tool_relay").checked };
    const num = (id) => byId(id).value.trim();
    if (num("poll_interval") !== "" && Number(num("poll_interval")) !== current.poll_interval) body.poll_interval = num("poll_interval");
    if (num("run_timeout") !== "" && Number(num("run_timeout")) !== current.run_timeout) body.run_timeout = num("run_timeout");
    if (num("bind_host") !== "" && num("bind_host") !== current.bind_host) body.bind_host = num("bind_host");
    if (num("bind_port") !== "" && Number(num("bind_port")) !== current.bind_port) body.bind_port = num("bind_port");
    // Sent only when edited, so an environment map shown here is not stored as an override.
    const text = byId("price_map").value.trim();
    const prices = text === "" ? {} : JSON.parse(text);
    if (JSON.stringify(prices) !== JSON.stringify(current.price_map || {})) body.price_map = text === "" ? null : prices;
    return body;
  }

  byId("refresh").addEventListener("click", () => { loadSettings(); loadKeys(); });
  byId("save-settings").addEventListener("click", (ev) => act(ev.target, async () => {
    let body;
    try {
      body = collect();
    } catch (e) {
      throw new Error("price_map không phải JSON hợp lệ: " + e.message);
    }
    const r = await api("/admin/api/settings", { method: "POST", body });
    showSettings(r);
    flash(r.restart_required ? "Đã lưu. Cổng/host mới có hiệu lực sau khi khởi động lại." : "Đã lưu cài đặt.", "ok");
  }));
  byId("restart").addEventListener("click", (ev) => {
    if (!confirm("Khởi động lại gateway? Các kết nối đang mở sẽ bị ngắt.")) return;
    act(ev.target, async () => {
      const r = await api("/admin/api/server/restart", { method: "POST" });
      if (!r.restarted) throw new Error(r.reason);
      flash("Đang khởi động lại trên cổng " + r.bind_port + "…", "ok");
    });
  });
  byId("create-key").addEventListener("click", (ev) => act(ev.target, async () => {
    const r = await api("/admin/api/keys", { method: "POST", body: { label: byId("key-label").value } });
    fill("new-key", h("div", { class: "newkey" }, h("strong", { text: "Key mới #" + r.id + ": " }), h("code", { id: "new-key-value", text: r.key }),
      h("div", { class: "muted", text: r.note })));
    byId("key-label").value = "";
    await loadKeys();
  }));
  loadSettings();
  loadKeys();
})();
