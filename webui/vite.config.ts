import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// Served by the gateway under /admin/ui/; during `npm run dev` the admin API
// is proxied to a gateway on the default port. The style sheet is shared
// with the admin pages in ../admin_ui, so the dev server may read there too.
export default defineConfig({
  base: "/admin/ui/",
  plugins: [preact()],
  build: { outDir: "dist", emptyOutDir: true, modulePreload: { polyfill: false } },
  server: { proxy: { "/admin/api": "http://127.0.0.1:8099" }, fs: { allow: [".", "../admin_ui"] } },
});
