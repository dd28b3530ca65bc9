// The answers of the admin API (/admin/api/...), as far as the screens read them.

export type Stats = {
  version: string;
  upstream: string;
  port: number;
  requests_total: number;
  uptime_s: number;
  auth_enabled: boolean;
  api_keys_managed: number;
};

// An agent of the default account, or the error that kept the list from loading.
export type AccountAgent = { id?: string; name?: string; error?: string };
export type Accounts = { default: string; default_account_agents: AccountAgent[] };

export type Agent = { id: string | null; name: string };
export type ServedModel = { id: string; agent_id: string; agent_name: string | null };
export type CatalogModel = { id: string; label: string; context: number | null; mapped: boolean; agent_id: string | null };
export type CatalogProvider = { provider: string; models: CatalogModel[] };
export type Config = {
  default_agent: string | null;
  default_agent_override: string | null;
  env_default_agent: string | null;
  model_map: Record<string, string>;
  agents: Agent[];
  models: ServedModel[];
  catalog: CatalogProvider[];
};

export type AccountState = {
  account_id: string;
  upstream: string;
  connected: boolean | null;
  token_present: boolean;
  expired: boolean | null;
  has_saved_session: boolean;
};
export type Logout = { removed: string[] };
export type CaptureStatus = { status: string; message: string };

export type ModelUsage = { model: string; requests: number; in_tokens: number; out_tokens: number; est_cost: number | null };
export type Usage = {
  totals: { requests: number; in_tokens: number; out_tokens: number; est_cost: number | null };
  by_model: ModelUsage[];
};

export type LogEntry = { ts: number; method: string; path: string; status: number; model: string | null; ms: number };
export type TraceRow = { id: number; path: string; status: number; req_preview: string | null };
export type TraceDetail = { id: number; path: string; req_body: string | null; resp_body: string | null };
export type Listing<T> = { data: T[] };

export type RuntimeSettings = {
  poll_interval: number;
  upstream: string;
  bind_host: string;
  bind_port: number;
  run_timeout: number;
  tool_relay: boolean;
};
export type KeyRow = { id: number; label: string | null; key_prefix: string; created_ts: number };
export type CreatedKey = { key: string; note: string };

export type InstallStatus = { token_present: boolean; session_captured: boolean; models_mapped: number; next: string };
export type Provisioned = { provisioned: unknown };
export type Deprovision = { matched: Record<string, string> };
