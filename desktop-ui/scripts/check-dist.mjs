// Checks that the build yields exactly what the program embeds and serves:
// the page, one script, one stylesheet and the five images, all addressed
// from the root. Takes the built folder (the build tree's desktop-ui/dist;
// desktop-ui/dist here after a plain `npm run build`); exits non-zero on any
// fault.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// import.meta.dirname is Node.js 20.11 and later; Debian 12's Node.js is 18.
const dist = process.argv[2] ? resolve(process.argv[2]) : fileURLToPath(new URL("../dist", import.meta.url));
const faults = [];
const check = (ok, message) => {
  if (!ok) faults.push(message);
};

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [relative(dist, path).split("\\").join("/")];
  });
}

function pngSize(path) {
  const bytes = readFileSync(join(dist, path));
  if (bytes.subarray(1, 4).toString("latin1") !== "PNG") return null;
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// The raster images are stored as palette PNGs (colour type 3), a few KiB each.
const PNG_BUDGET = 12 * 1024;
function checkStoredSmall(path) {
  const bytes = readFileSync(join(dist, path));
  check(bytes[25] === 3, `${path} is not a palette PNG (colour type ${bytes[25]})`);
  check(bytes.length <= PNG_BUDGET, `${path} takes ${bytes.length} bytes, more than ${PNG_BUDGET}`);
}

let all;
try {
  all = files(dist).sort();
} catch (error) {
  console.error(`cannot read ${dist}: ${error.message}`);
  process.exit(1);
}

const fixed = ["index.html", "brand/cli-claude.svg", "brand/cli-codex-desktop.png", "brand/cli-openai.svg", "brand/korvane-mark.svg"];
const scripts = all.filter((f) => /^assets\/[^/]+\.js$/.test(f));
const styles = all.filter((f) => /^assets\/[^/]+\.css$/.test(f));
const logos = all.filter((f) => /^assets\/[^/]+\.png$/.test(f));
for (const f of fixed) check(all.includes(f), `missing ${f}`);
check(scripts.length === 1, `expected one script under assets/, found ${scripts.join(", ") || "none"}`);
check(styles.length === 1, `expected one stylesheet under assets/, found ${styles.join(", ") || "none"}`);
check(logos.length === 1, `expected one image under assets/, found ${logos.join(", ") || "none"}`);
const unexpected = all.filter((f) => !fixed.includes(f) && !scripts.includes(f) && !styles.includes(f) && !logos.includes(f));
check(unexpected.length === 0, `unexpected files: ${unexpected.join(", ")}`);
check(all.length === 8, `expected 8 files, found ${all.length}`);

if (all.includes("index.html") && scripts.length === 1 && styles.length === 1) {
  const page = readFileSync(join(dist, "index.html"), "utf8");
  const tags = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  check(tags.length === 1, `expected one script tag, found ${tags.length}`);
  check(tags.every(([, , body]) => body.trim() === ""), "the page has an inline script");
  check(page.includes(`src="/${scripts[0]}"`), `the page does not load /${scripts[0]}`);
  check(/type="module"/.test(tags[0]?.[1] ?? ""), "the page script is not a module");
  check(page.includes(`href="/${styles[0]}"`), `the page does not load /${styles[0]}`);
  check(page.includes('href="/brand/korvane-mark.svg"'), "the page icon is not /brand/korvane-mark.svg");
  check(page.includes('id="splash"') && page.includes('id="root"'), "the page lacks #splash or #root");
  const script = readFileSync(join(dist, scripts[0]), "utf8");
  check(!script.includes("sourceMappingURL"), "the script points to a source map");
  if (logos.length === 1) check(script.includes(`"/${logos[0]}"`), `the script does not address /${logos[0]}`);
}
if (all.includes("brand/cli-codex-desktop.png")) {
  check(String(pngSize("brand/cli-codex-desktop.png")) === "256,256", "cli-codex-desktop.png is not 256 x 256");
  checkStoredSmall("brand/cli-codex-desktop.png");
}
if (logos.length === 1) {
  check(String(pngSize(logos[0])) === "400,400", `${logos[0]} is not 400 x 400`);
  checkStoredSmall(logos[0]);
}
if (all.includes("brand/korvane-mark.svg")) {
  const mark = readFileSync(join(dist, "brand/korvane-mark.svg"), "utf8");
  check(/width="270"/.test(mark) && /height="270"/.test(mark), "korvane-mark.svg is not 270 x 270");
}

for (const fault of faults) console.error(`FAULT: ${fault}`);
console.log(`dist/: ${all.length} files, ${faults.length} faults`);
process.exit(faults.length === 0 ? 0 : 1);
