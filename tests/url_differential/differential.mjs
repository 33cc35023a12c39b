// Compares our URL parser (the probe program given as the first argument) with Node.js's
// built-in URL on a few thousand https links generated from a fixed seed: the same href,
// hostname and pathname, or a failure on both sides. Exits 1 on any disagreement.
import { spawnSync } from "node:child_process";

const probe = process.argv[2];
if (!probe) {
  console.error("usage: node differential.mjs PATH_TO_URL_PROBE");
  process.exit(2);
}

// mulberry32: small, fast and the same on every machine.
let seed = 0x5eed1e55;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (items) => items[Math.floor(random() * items.length)];
const chance = (p) => random() < p;

const schemes = ["https://", "HTTPS://", "https:", "https:\\\\", "https:///", "https:/", "hTtPs:/\\/", " https://", "\u0001https://"];
const userinfos = ["", "", "", "user@", "user:pass@", ":@", "a@b@", "us%40er:p%3A@", "\u00fc:\u00f6@", "u r:p w@", "@", "x:@"];
const hosts = [
  "downloads.zelkor.example", "example.com", "EXAMPLE.com.", "a.b-c.d", "-x.y-", "ab--cd.example", "x_y.example",
  "localhost", "xn--bcher-kva.example", "XN--BCHER-KVA.example",
  "127.0.0.1", "0x7f.1", "2130706433", "0177.0.0.1", "1.2.3", "0x7f000001", "255.255.255.255", "256.1.1.1",
  "1.2.3.4.5", "09.1.1.1", "0x.0x.0", "1.2.3.4.", "0xffffffff", "4294967296", "1.256", "0.0.0.0x100", "1..2",
  "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[1:0:0:2:0:0:0:3]", "[::]",
  "[1::2::3]", "[::1.2.3]", "[fe80::1%25eth0]", "[1:2:3:4:5:6:7:8:9]", "[0::0:1.2.3.4]", "[::ffff:1.2.3.256]",
  "b\u00fccher.example", "\u4f8b\u3048.\u30c6\u30b9\u30c8", "\u00c4\u00d6\u00dc.de", "\u03c0\u03b1\u03c1\u03ac\u03b4\u03b5\u03b9\u03b3\u03bc\u03b1.\u03b4\u03bf\u03ba\u03b9\u03bc\u03ae",
  "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", "fa\u00df.de", "\uff25\uff58\uff41\uff4d\uff50\uff4c\uff45\uff0e\uff43\uff4f\uff4d",
  "ex\u3002ample.org", "caf\u00e9.example", "cafe\u0301.example", "\u00e9x-\u00e9.example", "-\u00e9.example",
  "a\u00adb.example", "\u200d.example", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example",
  "\u05e2\u05d1\u05e8\u05d9\u05ea.example", "\u0627a.example", "\u0915\u094d\u200d.example",
  "ex ample.com", "ex%20ample.com", "ex%41mple.com", "%F0%9F%92.com", "a<b.com", "a%3Cb.com", "a^b.com", "",
];
const ports = ["", "", "", ":443", ":80", ":0443", ":65535", ":65536", ":", ":8x", ":8080", ":00000000000000000443"];
const segments = ["a", "b", ".", "..", "%2e", "%2E%2e", ".%2E", "%2e.", "b c", "\u00e4", "%41", "x%2fy", "", "~", "^",
  "{}", "`", "|", "\"q\"", "<>", "%", "%zz", "a?b", "c#d", "C:", "c|", "..."];
const queries = ["", "", "?q=1", "?q=1 2'", "?\u00e4=\u00f6", "?", "?a#b", "?%", "?<'\">"];
const fragments = ["", "", "#frag", "#f <>`", "#\u00e4", "#", "##"];

function path() {
  const n = Math.floor(random() * 5);
  let out = "";
  for (let i = 0; i < n; ++i) out += (chance(0.2) ? "\\" : "/") + pick(segments);
  return out;
}

// Escapes one random ASCII letter or digit of the text as %XX (upper or lower hex).
function percentEscape(s) {
  const at = Math.floor(random() * s.length);
  if (!/[A-Za-z0-9.]/.test(s[at] ?? "")) return s;
  let hex = s.charCodeAt(at).toString(16).padStart(2, "0");
  if (chance(0.5)) hex = hex.toUpperCase();
  return s.slice(0, at) + "%" + hex + s.slice(at + 1);
}

function insertAt(s, what) {
  const at = Math.floor(random() * (s.length + 1));
  return s.slice(0, at) + what + s.slice(at);
}

const mutations = [
  (s) => insertAt(s, pick(["\t", "\n", "\r"])),
  (s) => s.replace(/\//g, () => (chance(0.3) ? "\\" : "/")),
  (s) => percentEscape(s),
  (s) => s.replace(/[a-z]/g, (c) => (chance(0.2) ? c.toUpperCase() : c)),
  (s) => pick([" ", "\u0000", "\u001f", "\t"]) + s + pick(["", " ", "\u0007", "\n"]),
  (s) => insertAt(s, pick([".", "..", "/", "@", ":", "%2e", "#", "?"])),
];

function link() {
  let host = pick(hosts);
  if (chance(0.2)) host = percentEscape(host);
  let s = pick(schemes) + pick(userinfos) + host + pick(ports) + path() + pick(queries) + pick(fragments);
  const n = Math.floor(random() * 3);
  for (let i = 0; i < n; ++i) s = pick(mutations)(s);
  return s;
}

// Node 20's URL predates the Standard's adding "^" to the path percent-encode set (the
// conformance file we pass expects "%5E"), so its paths (not opaque ones) are brought up to date
// before comparing.
function node(input) {
  let u;
  try {
    u = new URL(input);
  } catch {
    return null;
  }
  const credentials = u.username || u.password ? `${u.username}${u.password ? ":" + u.password : ""}@` : "";
  const authority = `${u.protocol}//${credentials}${u.host}`;
  const pathname = u.pathname.startsWith("/") ? u.pathname.replaceAll("^", "%5E") : u.pathname;
  let href = u.href;
  if (pathname !== u.pathname && href.startsWith(authority + u.pathname))
    href = authority + pathname + href.slice(authority.length + u.pathname.length);
  return { href, hostname: u.hostname, pathname };
}

function ours(inputs) {
  const run = spawnSync(probe, { input: inputs.map((s) => JSON.stringify(s)).join("\n") + "\n", maxBuffer: 1 << 28 });
  if (run.status !== 0) {
    console.error(`probe exited with ${run.status ?? run.signal}\n${run.stderr}`);
    process.exit(1);
  }
  return run.stdout.toString("utf8").trimEnd().split("\n").map((line) => {
    const r = JSON.parse(line);
    return r.failure !== undefined ? null : r;
  });
}

const same = (a, b) =>
  a === null || b === null ? a === b : a.href === b.href && a.hostname === b.hostname && a.pathname === b.pathname;

// The other version difference: the newer Standard (and the conformance file: "https://xn--/"
// parses) takes an all-ASCII domain as it stands, where Node 20 refuses an ASCII label that is
// not valid Punycode. Such a link counts as agreeing when Node refuses that label alone and
// reads the rest of our href exactly as we do.
function onlyAsciiAlabelsDiffer(theirs, mine) {
  if (theirs !== null || mine === null) return false;
  const labels = mine.hostname.split(".").filter((l) => /^xn--[\x00-\x7f]*$/.test(l));
  if (!labels.length || !labels.every((l) => node(`https://${l}/`) === null)) return false;
  const stand_in = "alabel.invalid";
  const at = mine.href.indexOf(mine.hostname, mine.href.indexOf("//") + 2);
  const swap = (href) => href.slice(0, at) + stand_in + href.slice(at + mine.hostname.length);
  const again = node(swap(mine.href));
  return again !== null && again.hostname === stand_in && again.href === swap(mine.href) && again.pathname === mine.pathname;
}

// Unicode hosts where Node's ICU (UTS 46 as it stands) and libidn2 (IDNA2008 classes) part:
// symbols and emoji are valid for the former only. Pinned so that a change on either side shows.
const knownDifferences = [
  { input: "https://\u2603.example/", node: "xn--n3h.example", ours: null },
  { input: "https://\u{1f4a9}.la/", node: "xn--ls8h.la", ours: null },
  { input: "https://i\u2665.example/", node: "xn--i-n3p.example", ours: null },
];

const count = 4000;
const inputs = Array.from({ length: count }, link);
const answers = ours([...inputs, ...knownDifferences.map((k) => k.input)]);

let agreed = 0, caret = 0, alabel = 0;
const disagreements = [];
inputs.forEach((input, i) => {
  const theirs = node(input);
  if (same(theirs, answers[i])) {
    ++agreed;
    if (theirs?.pathname.includes("%5E") && !input.includes("%5E")) ++caret;
  } else if (onlyAsciiAlabelsDiffer(theirs, answers[i])) {
    ++agreed;
    ++alabel;
  } else {
    disagreements.push({ input, node: theirs, ours: answers[i] });
  }
});
knownDifferences.forEach((k, i) => {
  const theirs = node(k.input)?.hostname ?? null;
  const mine = answers[count + i]?.hostname ?? null;
  if (theirs !== k.node || mine !== k.ours)
    disagreements.push({ input: k.input, known: k, node: theirs, ours: mine });
});

const failures = inputs.filter((input, i) => answers[i] === null && node(input) === null).length;
console.log(`url differential: ${agreed} of ${count} links agree with Node ${process.version} ` +
  `(${failures} of them fail on both sides; ${caret} with "^" in the path, ${alabel} with an ASCII A-label ` +
  `Node 20 refuses); ${knownDifferences.length} known IDNA differences pinned`);
for (const d of disagreements.slice(0, 40)) console.log(JSON.stringify(d));
process.exit(disagreements.length ? 1 : 0);
