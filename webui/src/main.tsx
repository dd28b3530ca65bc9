import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { SCREENS } from "./screens";
import "../../admin_ui/assets/admin.css";
import "./style.css";

const BASE = "/admin/ui/";

// The screen named by the path after /admin/ui/; unknown paths show the overview.
function currentSlug(): string {
  const rest = location.pathname.startsWith(BASE) ? location.pathname.slice(BASE.length) : "";
  const slug = rest.split("/")[0];
  return SCREENS.some((s) => s.slug === slug) ? slug : "";
}

function App() {
  const [slug, setSlug] = useState(currentSlug());
  useEffect(() => {
    const onPop = () => setSlug(currentSlug());
    const onKey = (ev: KeyboardEvent) => {
      const t = ev.target as HTMLElement | null;
      if (ev.ctrlKey || ev.metaKey || ev.altKey || !t || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName)) return;
      const s = SCREENS.find((x) => x.key === ev.key.toLowerCase());
      if (s) {
        ev.preventDefault();
        go(s.slug);
      }
    };
    addEventListener("popstate", onPop);
    addEventListener("keydown", onKey);
    return () => {
      removeEventListener("popstate", onPop);
      removeEventListener("keydown", onKey);
    };
  }, []);
  const go = (next: string) => {
    history.pushState(null, "", BASE + next + location.search);
    setSlug(next);
  };
  const screen = SCREENS.find((s) => s.slug === slug) ?? SCREENS[0];
  const Screen = screen.view;
  return (
    <>
      <header class="top">
        <span class="brand">Corvantis Gateway · Web UI</span>
        <nav>
          {SCREENS.map((s) => (
            <a
              key={s.slug}
              class={s === screen ? "nav on" : "nav"}
              data-key={s.key}
              href={BASE + s.slug + location.search}
              onClick={(ev) => {
                ev.preventDefault();
                go(s.slug);
              }}
            >
              <span class="hk">{s.key}</span>
              {s.label}
            </a>
          ))}
          <a class="nav" href="/admin">
            Trang admin cổ điển
          </a>
        </nav>
      </header>
      <main>
        <h1>{screen.title}</h1>
        <Screen key={screen.slug} />
      </main>
    </>
  );
}

render(<App />, document.getElementById("app")!);
