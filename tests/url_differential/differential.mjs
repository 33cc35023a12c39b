// Compares our URL parser (the probe program given as the first argument) with Node.js's
// built-in URL on a few thousand https links generated from a fixed seed: the same href,
// hostname and pathname, or a failure on both sides. Exits 1 on any disagreement.
import { spawnSync } from "node:child_process";
import { domainToUnicode } from "node:url";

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
  "1a.\u05e2\u05d1\u05e8\u05d9\u05ea", "\u05d0-.example", "\u05d0-\u05d1.example", "\u00e4_b.example",
  "ab--\u00e4.example", "\u00e4..b", "\u00e4.xn--zca", "xn--a-yoc.\u00e4", "xn--+b-uia.\u00e4", "0123456789-\u00e4.example",
  "\u00e4+-b.example", "\u00e4=b.example", "\u00e4-\uff0b.example", "\u00e4-\uff10.example", "\u00e4\u200c-b.example",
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
  const pathname = u.pathname.startsWith("/") ? u.pathname.replaceAll("^", "%5E") : u.pathname;
  const credentials = u.username || u.password ? `${u.username}${u.password ? ":" + u.password : ""}@` : "";
  const before = [`${u.protocol}//${credentials}${u.host}`, `${u.protocol}/.`, u.protocol]
    .find((prefix) => u.href.startsWith(prefix + u.pathname));
  const href = before === undefined ? u.href : before + pathname + u.href.slice(before.length + u.pathname.length);
  return { href, hostname: u.hostname, pathname };
}

function ours(inputs) {
  if (!inputs.length) return [];
  const run = spawnSync(probe, { input: inputs.map((s) => JSON.stringify(s)).join("\n") + "\n", maxBuffer: 1 << 28 });
  if (run.status !== 0) {
    console.error(`probe exited with ${run.status ?? run.signal}\n${run.stderr}`);
    process.exit(1);
  }
  return run.stdout.toString("utf8").trimEnd().split("\n").map((line) => {
    const r = JSON.parse(line);
    if (r.bad_line !== undefined) throw new Error(`probe could not read a line: ${r.bad_line}`);
    return r.failure !== undefined ? null : r;
  });
}

const same = (a, b) =>
  a === null || b === null ? a === b : a.href === b.href && a.hostname === b.hostname && a.pathname === b.pathname;

// The other version difference is the check of ASCII A-labels ("xn--..."). The newer Standard
// takes an all-ASCII domain as it stands ("https://xn--/" parses in the conformance file), where
// Node 20 refuses an A-label that is not valid Punycode; and in a domain that goes through
// UTS 46, an A-label that decodes to ASCII only is an error now (IdnaTestV2's "P4"), which Node
// 20 lets through. A link counts as agreeing when that is its only difference: the side that
// reads it gives an href in which such a label sits in the host, and with the host swapped for a
// stand-in both parsers read that href alike.
const standIn = "alabel.invalid";
const asciiLabels = (host) => host.split(".").filter((l) => /^xn--[\x00-\x7f]*$/.test(l));

function swapHost(r) {
  const at = r.href.indexOf(r.hostname, r.href.indexOf("//") + 2);
  return r.href.slice(0, at) + standIn + r.href.slice(at + r.hostname.length);
}

function alabelDifference(theirs, mine) {
  if (mine !== null && theirs === null) {
    const labels = asciiLabels(mine.hostname);
    if (labels.length && labels.some((l) => node(`https://${l}/`) === null)) return swapHost(mine);
  }
  if (theirs !== null && mine === null) {
    const labels = asciiLabels(theirs.hostname);
    if (labels.some((l) => /^[\x00-\x7f]*$/.test(domainToUnicode(l)))) return swapHost(theirs);
  }
  return null;
}

// Where Node 20 and we part for a reason we know, pinned (as hrefs) so that a change on either
// side shows.
const knownDifferences = [
  // Symbols and emoji: valid in UTS 46 as Node reads it, not in IDNA2008, whose classes
  // libidn2 checks.
  { input: "https://\u2603.example/", node: "https://xn--n3h.example/", ours: null },
  { input: "https://\u{1f4a9}.la/", node: "https://xn--ls8h.la/", ours: null },
  { input: "https://i\u2665.example/", node: "https://xn--i-n3p.example/", ours: null },
  // A right-to-left label must begin with a right-to-left letter (RFC 5893 rule 1); Node's
  // checker lets a leading hyphen through, libidn2 does not.
  { input: "https://-\u05d0.example/", node: "https://xn----0hc.example/", ours: null },
  // A ".." that ends a non-special path leaves one empty segment behind (the Standard's path
  // state); Node 20 drops it when the path was empty already.
  { input: "sc:/..", node: "sc:", ours: "sc:/" },
  { input: "sc://h/..", node: "sc://h", ours: "sc://h/" },
];

const count = 4000;
const inputs = Array.from({ length: count }, link);
const answers = ours([...inputs, ...knownDifferences.map((k) => k.input)]);

let agreed = 0, caret = 0, alabel = 0;
const disagreements = [];
const rechecks = [];
inputs.forEach((input, i) => {
  const theirs = node(input);
  const swapped = same(theirs, answers[i]) ? null : alabelDifference(theirs, answers[i]);
  if (same(theirs, answers[i])) {
    ++agreed;
    if (theirs?.pathname.includes("%5E") && !input.includes("%5E")) ++caret;
  } else if (swapped !== null) {
    rechecks.push({ input, swapped, node: theirs, ours: answers[i] });
  } else {
    disagreements.push({ input, node: theirs, ours: answers[i] });
  }
});
const recheckAnswers = ours(rechecks.map((r) => r.swapped));
rechecks.forEach((r, i) => {
  const theirs = node(r.swapped);
  if (theirs?.hostname === standIn && same(theirs, recheckAnswers[i])) {
    ++agreed;
    ++alabel;
  } else {
    disagreements.push(r);
  }
});
knownDifferences.forEach((k, i) => {
  const theirs = node(k.input)?.href ?? null;
  const mine = answers[count + i]?.href ?? null;
  if (theirs !== k.node || mine !== k.ours)
    disagreements.push({ input: k.input, known: k, node: theirs, ours: mine });
});

const failures = inputs.filter((input, i) => answers[i] === null && node(input) === null).length;
console.log(`url differential: ${agreed} of ${count} links agree with Node ${process.version} ` +
  `(${failures} of them fail on both sides; ${caret} with "^" in the path, ${alabel} with an ASCII A-label ` +
  `checked apart); ${knownDifferences.length} known differences pinned`);
for (const d of disagreements.slice(0, 40)) console.log(JSON.stringify(d));
process.exit(disagreements.length ? 1 : 0);
