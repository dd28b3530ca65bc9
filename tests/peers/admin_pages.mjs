// Drives the admin pages and the web UI of a running `cvg serve --mock` in
// headless Chromium (playwright-core with the system's browser):
//
//   node admin_pages.mjs http://127.0.0.1:<port>/v1 <artefact dir> [--no-spa] [--admin-key=K]
//
// With --admin-key, only the admin key's path through the pages is checked:
// refused without it, carried from ?key= to the API and along the menu.
//
// Every page must load under the gateway's own Content-Security-Policy with no
// console error and no script failure, show live data, and carry out one
// action. A screenshot of each page goes to the artefact folder. API refusals
// the pages show on purpose (billing without a session, …) are network
// messages of /admin/api requests and are not counted as errors.
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const origin = new URL(process.argv[2]).origin;
const artefacts = process.argv[3];
const withSpa = !process.argv.includes("--no-spa");
const adminKey = (process.argv.find((a) => a.startsWith("--admin-key=")) || "").slice("--admin-key=".length);
fs.mkdirSync(artefacts, { recursive: true });

const failures = [];
function check(cond, what) {
  if (!cond) failures.push(what);
  console.log(`${cond ? "ok  " : "FAIL"} ${what}`);
}

async function api(pathname, method = "GET", body) {
  const res = await fetch(origin + pathname, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

async function chat(text) {
  const r = await api("/v1/chat/completions", "POST", { model: "agent_default", messages: [{ role: "user", content: text }] });
  if (r.status !== 200) throw new Error(`chat failed: ${r.status}`);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
context.setDefaultTimeout(15000);

// Opens a page, runs the checks, keeps a screenshot and reports console errors.
async function visit(name, url, checks) {
  const page = await context.newPage();
  const errors = [];
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location().url || "";
    if (msg.text().startsWith("Failed to load resource") && where.includes("/admin/api/")) return;
    errors.push(`${msg.text()} @ ${where}`);
  });
  page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
  page.on("dialog", (d) => d.accept());
  try {
    const res = await page.goto(origin + url);
    check(res.status() === 200, `${name}: ${url} answers 200 (got ${res.status()})`);
    const csp = res.headers()["content-security-policy"] || "";
    check(csp.includes("default-src 'self'"), `${name}: served under the default policy`);
    await checks(page);
  } catch (e) {
    check(false, `${name}: ${e.message.split("\n")[0]}`);
  }
  await page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true }).catch(() => {});
  check(errors.length === 0, `${name}: no console errors${errors.length ? " — " + errors.join(" | ") : ""}`);
  await page.close();
}

const number = async (page, sel) => Number((await page.textContent(sel)).replace(/[^0-9.]/g, ""));

if (adminKey) {
  const refused = await fetch(origin + "/admin/settings");
  check(refused.status === 401 && (await refused.text()).includes("?key=YOUR_ADMIN_KEY"), "key: a page without the key is refused");
  await visit("key-overview", `/admin?key=${encodeURIComponent(adminKey)}`, async (page) => {
    await page.waitForSelector("#stat-version");
    check(true, "key: the page reads the API with the key from the address");
    await page.keyboard.press("s");
    await page.waitForURL("**/admin/settings?key=*");
    await page.waitForFunction(() => document.querySelector("#poll_interval").value !== "");
    check(true, "key: the menu carries the key to the next page, which reads the API");
  });
  if (withSpa) {
    await visit("key-webui", `/admin/ui/?key=${encodeURIComponent(adminKey)}`, async (page) => {
      await page.waitForSelector("#stat-version");
      check(true, "key: the web UI reads the API with the key");
    });
  }
  await browser.close();
  process.exit(failures.length ? 1 : 0);
}

await chat("first request");
await chat("second request");

await visit("overview", "/admin", async (page) => {
  await page.waitForSelector("#stat-version");
  check((await page.textContent("#stat-version")) === "0.2.1", "overview: version shown");
  check((await page.textContent("#stat-upstream")) === "mock", "overview: upstream shown");
  const before = await number(page, "#stat-requests");
  check(before >= 2, `overview: request counter ${before}`);
  await page.waitForSelector("#accounts td");
  check((await page.textContent("#accounts")).includes("agent_default"), "overview: agents listed");
  await chat("third request");
  await page.keyboard.press("r");
  await page.waitForFunction((n) => Number(document.querySelector("#stat-requests").textContent.replace(/\D/g, "")) > n, before);
  check(true, "overview: the r shortcut refreshes the counters");
  await page.keyboard.press("m");
  await page.waitForURL("**/admin/models");
  check(true, "overview: the m shortcut opens the models page");
});

await visit("models", "/admin/models", async (page) => {
  await page.waitForSelector("#exposed td");
  check((await page.textContent("#exposed")).includes("agent_research"), "models: exposed models listed");
  check((await page.textContent("#catalog")).length > 20, "models: catalog shown");
  await page.selectOption("#default-agent", "agent_research");
  await page.click("#save-default");
  await page.waitForSelector("#flash.ok");
  const cfg = (await api("/admin/api/config")).body;
  check(cfg.default_agent_override === "agent_research", "models: the default model is saved");
  await page.click("#add-row");
  const row = page.locator(".map-row").last();
  await row.locator(".map-name").fill("e2e-model");
  await row.locator(".map-agent").selectOption("agent_default");
  await page.click("#save-map");
  await page.waitForFunction(() => document.querySelector("#exposed").textContent.includes("e2e-model"));
  check((await api("/admin/api/config")).body.model_map["e2e-model"] === "agent_default", "models: the model map is saved");
});

await visit("account", "/admin/account", async (page) => {
  await page.waitForSelector("#acct-id");
  check((await page.textContent("#acct-id")) === "default", "account: identity shown");
  await page.waitForSelector("#billing-error");
  check((await page.textContent("#billing-error")).includes("billing_needs_session"), "account: billing explains the missing session");
  check((await api("/admin/api/capture-session/status")).status === 200, "account: the capture status answers");
  await page.click("#capture");
  await page.waitForFunction(() => /error/.test(document.querySelector("#capture-state").textContent));
  check(true, "account: the capture button starts a capture and its failed state is polled");
  await page.click("#logout");
  await page.waitForFunction(() => document.querySelector("#account-note").textContent.includes("Đã đăng xuất"));
  check(Object.keys((await api("/admin/api/config")).body.model_map).length === 0, "account: logout clears the stored model map");
});

await visit("usage", "/admin/usage", async (page) => {
  await page.waitForSelector("#total-requests");
  check((await number(page, "#total-requests")) >= 3, "usage: requests counted");
  await page.waitForSelector("#by-model td");
  check((await page.textContent("#by-model")).includes("agent_default"), "usage: cost table lists the model");
  check((await page.textContent("#total-cost")).startsWith("$"), "usage: estimated cost from the price map");
  check((await page.locator("#chart rect.bar-req").count()) >= 1 && (await page.locator("#chart rect.bar-tok").count()) >= 1, "usage: chart of requests and tokens");
  const [res] = await Promise.all([page.waitForResponse((r) => r.url().includes("/admin/api/usage?range=7d")), page.click('[data-range="7d"]')]);
  check(res.status() === 200 && (await res.json()).range === "7d", "usage: a range is chosen");
  check(page.url().includes("range=7d"), "usage: the range is kept in the address");
});

await visit("logs", "/admin/logs", async (page) => {
  await page.waitForSelector("#ring td");
  check((await page.textContent("#ring")).includes("/v1/chat/completions"), "logs: request ring shown");
  await page.waitForSelector(".trace-row");
  await page.locator(".trace-row").first().click();
  await page.waitForSelector("#detail-panel:not([hidden])");
  check((await page.textContent("#detail-req")).includes("messages"), "logs: trace detail shows the request body");
  await page.click("#clear-traces");
  await page.waitForSelector("#no-traces");
  check((await api("/admin/api/traces")).body.data.length === 0, "logs: traces cleared");
});

await visit("settings", "/admin/settings", async (page) => {
  await page.waitForFunction(() => document.querySelector("#poll_interval").value !== "");
  await page.fill("#poll_interval", "0.7");
  await page.click("#save-settings");
  await page.waitForSelector("#flash.ok");
  check((await api("/admin/api/settings")).body.poll_interval === 0.7, "settings: a runtime setting is changed");
  await page.fill("#key-label", "e2e-key");
  await page.click("#create-key");
  await page.waitForSelector("#new-key-value");
  const key = await page.textContent("#new-key-value");
  await page.waitForFunction(() => [...document.querySelectorAll(".key-row")].some((r) => r.textContent.includes("e2e-key")));
  check(key.length > 20, "settings: a key is created and listed");
  await page.locator(".key-row", { hasText: "e2e-key" }).locator("button").click();
  await page.waitForSelector("#no-keys");
  check((await api("/admin/api/keys")).body.data.length === 0, "settings: the key is deleted");
});

await visit("install", "/admin/install", async (page) => {
  await page.waitForSelector("#install-next");
  check((await page.textContent("#install-next")) === "run_setup", "install: readiness shown");
  await page.click("#provision");
  await page.waitForFunction(() => document.querySelector("#provision-result").textContent.includes("install_needs_session"));
  check(true, "install: provisioning reports the missing session");
  await page.click("#dry-run");
  await page.waitForFunction(() => document.querySelector("#deprovision-result").textContent.includes("deprovision_needs_session"));
  check(true, "install: the dry run reports the missing session");
});

if (withSpa) {
  await visit("webui-overview", "/admin/ui/", async (page) => {
    await page.waitForSelector("#stat-version");
    check((await page.textContent("#stat-version")) === "0.2.1", "web UI: live status shown");
    await page.keyboard.press("l");
    await page.waitForURL("**/admin/ui/logs");
    await page.waitForSelector("#clear-traces");
    check(true, "web UI: the l shortcut opens the logs screen");
  });
  await visit("webui-settings", "/admin/ui/settings", async (page) => {
    await page.waitForSelector("#key-label");
    await page.fill("#key-label", "spa-key");
    await page.click("#create-key");
    await page.waitForSelector("#new-key-value");
    await page.waitForFunction(() => [...document.querySelectorAll(".key-row")].some((r) => r.textContent.includes("spa-key")));
    check(true, "web UI: a client route loads directly and a key is created and listed");
  });
  await visit("webui-usage", "/admin/ui/usage", async (page) => {
    await page.waitForSelector("#total-requests");
    check((await number(page, "#total-requests")) >= 3, "web UI: usage shown");
    check((await page.locator("svg.chart rect").count()) >= 2, "web UI: usage chart drawn");
  });
}

await browser.close();
if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all admin page checks passed");
