// The admin API, with the admin key given once as ?key= and kept for the tab.
const params = new URLSearchParams(location.search);
if (params.get("key")) sessionStorage.setItem("cvg_admin_key", params.get("key") ?? "");
const adminKey = sessionStorage.getItem("cvg_admin_key") ?? "";

export class ApiError extends Error {
  constructor(public status: number, message: string, public code = "") {
    super(message);
  }
}

export async function api<T = unknown>(path: string, method = "GET", body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (adminKey) headers.Authorization = `Bearer ${adminKey}`;
  const init: RequestInit = { method, headers, credentials: "same-origin" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data: unknown = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    // The gateway's error answers: {"error": {"message", "code"}} or {"detail"}.
    const failure = (data ?? {}) as { error?: { message?: string; code?: string }; detail?: string };
    const err = failure.error ?? {};
    throw new ApiError(res.status, err.message ?? failure.detail ?? `HTTP ${res.status}`, err.code ?? "");
  }
  return data as T;
}

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.code ? `${e.message} (${e.code})` : e.message;
  return e instanceof Error ? e.message : String(e);
}

export const fmt = {
  int: (n: number | null | undefined) => (n == null ? "—" : Number(n).toLocaleString("en-US")),
  usd: (n: number | null | undefined) => (n == null ? "—" : `$${Number(n).toFixed(4)}`),
  time: (ts: number | null | undefined) => (ts ? new Date(ts * 1000).toLocaleString() : "—"),
};
