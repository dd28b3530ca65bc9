// The screens of the web UI, one per admin page, each over the admin API.
import type { ComponentChildren, FunctionComponent } from "preact";
import { useCallback, useEffect, useState } from "preact/hooks";
import { ApiError, api, errorText, fmt } from "./api";
import type {
  AccountState,
  Accounts,
  Agent,
  CaptureStatus,
  Config,
  CreatedKey,
  Deprovision,
  InstallStatus,
  KeyRow,
  Listing,
  LogEntry,
  Logout,
  Provisioned,
  RuntimeSettings,
  Stats,
  TraceDetail,
  TraceRow,
  Usage,
} from "./types";

type Loaded<T> = { data: T | null; error: string; reload: () => void };

function useLoad<T>(path: string): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const reload = useCallback(() => {
    api<T>(path)
      .then((d) => {
        setData(d);
        setError("");
      })
      .catch((e) => setError(errorText(e)));
  }, [path]);
  useEffect(reload, [reload]);
  return { data, error, reload };
}

function Msg({ text, kind }: { text: string; kind?: "ok" | "bad" }) {
  return text ? <div class={`flash ${kind ?? ""}`}>{text}</div> : null;
}

function Card({ k, v, id }: { k: string; v: ComponentChildren; id?: string }) {
  return (
    <div class="card">
      <div class="k">{k}</div>
      <div class="v" id={id}>
        {v}
      </div>
    </div>
  );
}

function Table({ head, rows }: { head: string[]; rows: ComponentChildren[][] }) {
  return (
    <table>
      <thead>
        <tr>{head.map((h) => <th key={h}>{h}</th>)}</tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i}>{r.map((c, j) => <td key={j}>{c ?? "—"}</td>)}</tr>
        ))}
      </tbody>
    </table>
  );
}

// Runs an action and reports its outcome in a message line.
function useAction(): [string, "ok" | "bad", (fn: () => Promise<string>) => Promise<void>] {
  const [msg, setMsg] = useState("");
  const [kind, setKind] = useState<"ok" | "bad">("ok");
  const run = async (fn: () => Promise<string>) => {
    try {
      setMsg(await fn());
      setKind("ok");
    } catch (e) {
      setMsg(errorText(e));
      setKind("bad");
    }
  };
  return [msg, kind, run];
}

const yes = (v: boolean | null | undefined) => (v == null ? "—" : v ? "có" : "không");

function Overview() {
  const stats = useLoad<Stats>("/admin/api/stats");
  const accounts = useLoad<Accounts>("/admin/api/accounts");
  const s = stats.data;
  return (
    <>
      <Msg text={stats.error || accounts.error} kind="bad" />
      <section class="panel">
        <button class="ghost" data-key="r" onClick={() => (stats.reload(), accounts.reload())}>
          Làm mới
        </button>
        {s && (
          <div class="grid">
            <Card k="Phiên bản" v={s.version} id="stat-version" />
            <Card k="Upstream" v={s.upstream} id="stat-upstream" />
            <Card k="Cổng" v={s.port} />
            <Card k="Request (ring)" v={fmt.int(s.requests_total)} id="stat-requests" />
            <Card k="Uptime (s)" v={fmt.int(s.uptime_s)} />
            <Card k="API key" v={s.auth_enabled ? `bật · ${s.api_keys_managed}` : "tắt"} />
          </div>
        )}
      </section>
      {accounts.data && (
        <section class="panel">
          <h2>Agent của tài khoản {accounts.data.default}</h2>
          <Table head={["Agent id", "Tên"]} rows={accounts.data.default_account_agents.map((a) => [a.id ?? a.error, a.name])} />
        </section>
      )}
    </>
  );
}

function Models() {
  const cfg = useLoad<Config>("/admin/api/config");
  const [msg, kind, run] = useAction();
  const [def, setDef] = useState<string | null>(null);
  const c = cfg.data;
  if (!c) return <Msg text={cfg.error} kind="bad" />;
  const current = def ?? c.default_agent_override ?? "";
  const save = () =>
    run(async () => {
      await api("/admin/api/config", "POST", { default_agent: current || null });
      cfg.reload();
      return "Đã lưu model mặc định.";
    });
  return (
    <>
      <Msg text={msg} kind={kind} />
      <section class="panel">
        <h2>Model mặc định</h2>
        <div class="row">
          <select id="default-agent" value={current} onChange={(e) => setDef((e.target as HTMLSelectElement).value)}>
            <option value="">(môi trường: {c.env_default_agent || "—"})</option>
            {Object.keys(c.model_map).map((n) => (
              <option value={n}>model {n}</option>
            ))}
            {c.agents.filter((a): a is Agent & { id: string } => !!a.id).map((a) => (
              <option value={a.id}>agent {a.id} — {a.name}</option>
            ))}
          </select>
          <button id="save-default" onClick={save}>
            Lưu
          </button>
          <span class="muted">hiệu lực: {c.default_agent || "—"}</span>
        </div>
      </section>
      <section class="panel">
        <h2>Model đang phục vụ</h2>
        <Table head={["Model", "Agent id", "Tên agent"]} rows={c.models.map((m) => [m.id, m.agent_id, m.agent_name])} />
      </section>
      <section class="panel">
        <h2>Catalog</h2>
        {c.catalog.map((p) => (
          <div key={p.provider}>
            <h2 class="muted">{p.provider}</h2>
            <Table
              head={["Model id", "Tên", "Context", "Map tới"]}
              rows={p.models.map((m) => [m.id, m.label, m.context, m.mapped ? m.agent_id : "chưa map"])}
            />
          </div>
        ))}
      </section>
    </>
  );
}

function Account() {
  const acct = useLoad<AccountState>("/admin/api/account");
  const billing = useLoad<unknown>("/admin/api/billing");
  const [capture, setCapture] = useState<CaptureStatus | null>(null);
  const [captureMissing, setCaptureMissing] = useState(false);
  const [msg, kind, run] = useAction();
  const poll = useCallback(async () => {
    try {
      const s = await api<CaptureStatus>("/admin/api/capture-session/status");
      setCapture(s);
      return s;
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) setCaptureMissing(true);
      return null;
    }
  }, []);
  useEffect(() => {
    poll();
  }, [poll]);
  useEffect(() => {
    if (capture?.status !== "running") return;
    const t = setInterval(poll, 1500);
    return () => clearInterval(t);
  }, [capture?.status, poll]);
  const a = acct.data;
  return (
    <>
      <Msg text={msg || acct.error} kind={msg ? kind : "bad"} />
      {a && (
        <section class="panel">
          <div class="grid">
            <Card k="Tài khoản" v={a.account_id} id="acct-id" />
            <Card k="Upstream" v={a.upstream} />
            <Card k="Đã kết nối" v={yes(a.connected)} />
            <Card k="Token file" v={yes(a.token_present)} />
            <Card k="Hết hạn" v={yes(a.expired)} />
            <Card k="Web session" v={yes(a.has_saved_session)} />
          </div>
          <div class="row">
            <button
              id="logout"
              class="danger"
              onClick={() =>
                confirm("Xóa token, web session, model mặc định và model map đã lưu?") &&
                run(async () => {
                  const r = await api<Logout>("/admin/api/account/logout", "POST");
                  acct.reload();
                  return `Đã đăng xuất — đã xóa: ${r.removed.join(", ") || "(không có)"}.`;
                })
              }
            >
              Đăng xuất
            </button>
          </div>
        </section>
      )}
      <section class="panel">
        <h2>Web session</h2>
        {captureMissing ? (
          <div class="muted">Chạy `cvg capture-session` để lưu web session.</div>
        ) : (
          <div class="row">
            <button
              id="capture"
              onClick={() =>
                run(async () => {
                  const s = await api<CaptureStatus>("/admin/api/capture-session", "POST", { reuse_profile: false });
                  setCapture(s);
                  return s.message;
                })
              }
            >
              Mở Chrome để đăng nhập
            </button>
            {capture && (
              <span id="capture-state">
                {capture.status} {capture.message}
              </span>
            )}
          </div>
        )}
      </section>
      <section class="panel">
        <h2>Chi tiêu</h2>
        {billing.error ? (
          <div class="flash" id="billing-error">
            {billing.error}
          </div>
        ) : billing.data ? (
          <pre>{JSON.stringify(billing.data, null, 2)}</pre>
        ) : null}
      </section>
    </>
  );
}

const RANGES = ["today", "24h", "7d", "30d", "60d"];

function Usage() {
  const [range, setRange] = useState("today");
  const u = useLoad<Usage>(`/admin/api/usage?range=${range}`);
  const d = u.data;
  const maxReq = Math.max(1, ...(d?.by_model ?? []).map((m) => m.requests));
  const maxTok = Math.max(1, ...(d?.by_model ?? []).map((m) => m.in_tokens + m.out_tokens));
  return (
    <>
      <Msg text={u.error} kind="bad" />
      <div class="row tabs">
        {RANGES.map((r) => (
          <button key={r} data-range={r} class={r === range ? "on" : ""} onClick={() => setRange(r)}>
            {r}
          </button>
        ))}
      </div>
      {d && (
        <>
          <div class="grid">
            <Card k="Request" v={fmt.int(d.totals.requests)} id="total-requests" />
            <Card k="Token vào" v={fmt.int(d.totals.in_tokens)} />
            <Card k="Token ra" v={fmt.int(d.totals.out_tokens)} />
            <Card k="Chi phí ước tính" v={fmt.usd(d.totals.est_cost)} id="total-cost" />
          </div>
          <section class="panel">
            <h2>Request &amp; token theo model</h2>
            <svg class="chart" width="640" height={d.by_model.length * 30 + 10} role="img">
              {d.by_model.map((m, i) => (
                <g key={m.model} transform={`translate(0 ${i * 30 + 5})`}>
                  <text x="0" y="14">{m.model}</text>
                  <rect class="bar-req" x="150" y="2" height="10" width={Math.max(1, (m.requests / maxReq) * 440)} />
                  <rect class="bar-tok" x="150" y="14" height="10" width={Math.max(1, ((m.in_tokens + m.out_tokens) / maxTok) * 440)} />
                </g>
              ))}
            </svg>
            <Table
              head={["Model", "Request", "Token vào", "Token ra", "Chi phí"]}
              rows={d.by_model.map((m) => [m.model, fmt.int(m.requests), fmt.int(m.in_tokens), fmt.int(m.out_tokens), fmt.usd(m.est_cost)])}
            />
          </section>
        </>
      )}
    </>
  );
}

function Logs() {
  const ring = useLoad<Listing<LogEntry>>("/admin/api/logs");
  const traces = useLoad<Listing<TraceRow>>("/admin/api/traces");
  const [detail, setDetail] = useState<TraceDetail | null>(null);
  const [msg, kind, run] = useAction();
  return (
    <>
      <Msg text={msg || ring.error || traces.error} kind={msg ? kind : "bad"} />
      <section class="panel">
        <h2>Request log</h2>
        {ring.data && (
          <Table
            head={["Lúc", "Method", "Path", "Mã", "Model", "ms"]}
            rows={ring.data.data.map((e) => [fmt.time(e.ts), e.method, e.path, e.status, e.model, e.ms])}
          />
        )}
      </section>
      <section class="panel">
        <div class="row">
          <h2>Trace</h2>
          <button
            id="clear-traces"
            class="danger"
            onClick={() =>
              run(async () => {
                await api("/admin/api/traces/clear", "POST");
                setDetail(null);
                traces.reload();
                return "Đã xóa toàn bộ trace.";
              })
            }
          >
            Xóa toàn bộ trace
          </button>
        </div>
        {traces.data && (
          <table>
            <tbody>
              {traces.data.data.map((t) => (
                <tr key={t.id} class="clickable trace-row" onClick={() => api<TraceDetail>(`/admin/api/traces/${t.id}`).then(setDetail)}>
                  <td>{t.id}</td>
                  <td>{t.path}</td>
                  <td>{t.status}</td>
                  <td>{(t.req_preview ?? "").slice(0, 80)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {traces.data && traces.data.data.length === 0 && <div class="muted" id="no-traces">Không có trace nào.</div>}
      </section>
      {detail && (
        <section class="panel" id="detail-panel">
          <h2>
            Trace #{detail.id} · {detail.path}
          </h2>
          <pre id="detail-req">{detail.req_body}</pre>
          <pre id="detail-resp">{detail.resp_body}</pre>
        </section>
      )}
    </>
  );
}

function Settings() {
  const settings = useLoad<RuntimeSettings>("/admin/api/settings");
  const keys = useLoad<Listing<KeyRow>>("/admin/api/keys");
  const [label, setLabel] = useState("");
  const [newKey, setNewKey] = useState("");
  const [poll, setPoll] = useState<string | null>(null);
  const [msg, kind, run] = useAction();
  const s = settings.data;
  return (
    <>
      <Msg text={msg || settings.error || keys.error} kind={msg ? kind : "bad"} />
      {s && (
        <section class="panel">
          <h2>Cài đặt lúc chạy</h2>
          <div class="row">
            <label>
              Poll interval (giây){" "}
              <input id="poll_interval" type="number" step="0.1" value={poll ?? String(s.poll_interval)} onInput={(e) => setPoll((e.target as HTMLInputElement).value)} />
            </label>
            <button
              id="save-settings"
              onClick={() =>
                run(async () => {
                  const r = await api<RuntimeSettings>("/admin/api/settings", "POST", { poll_interval: poll ?? s.poll_interval });
                  settings.reload();
                  setPoll(null);
                  return `Đã lưu: poll_interval = ${r.poll_interval}`;
                })
              }
            >
              Lưu
            </button>
          </div>
          <div class="muted">
            upstream {s.upstream} · {s.bind_host}:{s.bind_port} · run timeout {s.run_timeout}s · tool relay {s.tool_relay ? "bật" : "tắt"}
          </div>
        </section>
      )}
      <section class="panel">
        <h2>API key</h2>
        <div class="row">
          <input id="key-label" type="text" placeholder="nhãn" value={label} onInput={(e) => setLabel((e.target as HTMLInputElement).value)} />
          <button
            id="create-key"
            onClick={() =>
              run(async () => {
                const r = await api<CreatedKey>("/admin/api/keys", "POST", { label });
                setNewKey(r.key);
                setLabel("");
                keys.reload();
                return r.note;
              })
            }
          >
            Tạo key
          </button>
        </div>
        {newKey && (
          <div class="newkey">
            <code id="new-key-value">{newKey}</code>
          </div>
        )}
        {keys.data && (
          <table>
            <tbody>
              {keys.data.data.map((k) => (
                <tr key={k.id} class="key-row">
                  <td>{k.id}</td>
                  <td>{k.label || "—"}</td>
                  <td>
                    <code>{k.key_prefix}</code>
                  </td>
                  <td>{fmt.time(k.created_ts)}</td>
                  <td>
                    <button
                      class="danger"
                      onClick={() =>
                        run(async () => {
                          await api(`/admin/api/keys/${k.id}`, "DELETE");
                          keys.reload();
                          return `Đã xóa key #${k.id}.`;
                        })
                      }
                    >
                      Xóa
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}

function Install() {
  const status = useLoad<InstallStatus>("/admin/api/install/status");
  const [matched, setMatched] = useState<Record<string, string> | null>(null);
  const [msg, kind, run] = useAction();
  const s = status.data;
  return (
    <>
      <Msg text={msg || status.error} kind={msg ? kind : "bad"} />
      {s && (
        <div class="grid">
          <Card k="Token OAuth" v={yes(s.token_present)} />
          <Card k="Web session" v={yes(s.session_captured)} />
          <Card k="Model đã map" v={s.models_mapped} id="models-mapped" />
          <Card k="Tiếp theo" v={s.next} id="install-next" />
        </div>
      )}
      <section class="panel">
        <div class="row">
          <button id="provision" onClick={() => run(async () => `Provision: ${JSON.stringify((await api<Provisioned>("/admin/api/install", "POST", {})).provisioned)}`)}>
            Provision (GATEWAY_PROVISION_MODELS)
          </button>
          <button
            id="dry-run"
            class="ghost"
            onClick={() =>
              run(async () => {
                const r = await api<Deprovision>("/admin/api/deprovision", "POST", { dry_run: true });
                setMatched(r.matched);
                return `${Object.keys(r.matched).length} agent khớp.`;
              })
            }
          >
            Xem trước deprovision
          </button>
        </div>
        {matched && <Table head={["Agent id", "Tên"]} rows={Object.entries(matched).map(([id, name]) => [id, name])} />}
      </section>
    </>
  );
}

export type Screen = { slug: string; label: string; title: string; key: string; view: FunctionComponent };

export const SCREENS: Screen[] = [
  { slug: "", label: "Tổng quan", title: "Tổng quan", key: "g", view: Overview },
  { slug: "models", label: "Models", title: "Models — default & model map", key: "m", view: Models },
  { slug: "account", label: "Tài khoản", title: "Tài khoản & chi tiêu", key: "k", view: Account },
  { slug: "usage", label: "Sử dụng", title: "Sử dụng & request log", key: "u", view: Usage },
  { slug: "logs", label: "Logs", title: "Logs — request/response client↔gateway", key: "l", view: Logs },
  { slug: "settings", label: "Cài đặt", title: "Cài đặt & API keys", key: "s", view: Settings },
  { slug: "install", label: "Install", title: "Install — provision agent theo model", key: "i", view: Install },
];
