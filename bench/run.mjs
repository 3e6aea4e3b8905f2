// The side-by-side benchmark: Tickerhall's server (bench_server) and the
// reference server on Node ws (reference/server.mjs), the same scenarios
// against each in one run, alternating, several rounds. Prints one
// "round ..." line per run, then "median ..." lines per server and
// "ratio ..." lines (Tickerhall / reference), then "target ..." lines that
// hold the TLS figures against their targets.
//   node bench/run.mjs BUILD_DIR [--rounds R] [--quick] [--tls-only]
// TLS scenarios (labelled tls_...) run both servers on one throw-away CA
// and certificate, made for the run in a temporary folder and removed after.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const build = process.argv[2] || join(here, '..', 'build');
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const quick = process.argv.includes('--quick');
const tlsOnly = process.argv.includes('--tls-only');
const rounds = Number(option('--rounds', quick ? 1 : 3));

const plainScenarios = quick
  ? [['fanout', { clients: 100, edits: 200 }], ['steady', { clients: 100, rate: 50, seconds: 2 }],
    ['idle', { clients: 100, seconds: 2 }], ['connect', { clients: 200 }]]
  : [
    ['fanout', { clients: 100, edits: 2000 }],
    ['fanout', { clients: 1000, edits: 300 }],
    ['fanout', { clients: 4000, edits: 60 }],
    ['steady', { clients: 1000, rate: 50, seconds: 20 }],
    ['idle', { clients: 100, seconds: 10 }],
    ['idle', { clients: 1000, seconds: 10 }],
    ['idle', { clients: 4000, seconds: 10 }],
    ['connect', { clients: 1000 }],
  ];
// handshake: N full and N resumed handshakes.
const tlsScenarios = quick
  ? [['fanout', { clients: 100, edits: 200 }], ['steady', { clients: 100, rate: 50, seconds: 2 }],
    ['connect', { clients: 200 }], ['handshake', { clients: 100 }]]
  : [
    ['fanout', { clients: 1000, edits: 300 }],
    ['steady', { clients: 1000, rate: 50, seconds: 20 }],
    ['connect', { clients: 1000 }],
    ['handshake', { clients: 1000 }],
  ];
// The same fanout while a scraper reads /metrics every 100 ms, as a
// monitoring system would (much more often): delivery must not notice.
const scrapedScenarios = quick ? [['fanout', { clients: 100, edits: 200 }]] : [['fanout', { clients: 1000, edits: 300 }]];
const scenarios = [
  ...(tlsOnly ? [] : plainScenarios.map(([scenario, settings]) => ({ scenario, settings, tls: false }))),
  ...(tlsOnly ? [] : scrapedScenarios.map(([scenario, settings]) => ({ scenario, settings, tls: false, scrape: 100 }))),
  ...tlsScenarios.map(([scenario, settings]) => ({ scenario, settings, tls: true })),
];

// A CA and a server certificate it signed (P-256, names localhost and
// 127.0.0.1), the chain in one file as a server sends it.
function makeCertificates() {
  const dir = mkdtempSync(join(tmpdir(), 'tickerhall-bench-tls-'));
  const file = (name) => join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', ...newKey, '-days', '2', '-subj', '/CN=Tickerhall bench CA',
    '-keyout', file('ca-key.pem'), '-out', file('ca.pem'));
  openssl('req', ...newKey, '-subj', '/CN=localhost', '-keyout', file('key.pem'), '-out', file('request.pem'));
  writeFileSync(file('names.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  openssl('x509', '-req', '-in', file('request.pem'), '-CA', file('ca.pem'), '-CAkey', file('ca-key.pem'),
    '-CAcreateserial', '-days', '2', '-extfile', file('names.ext'), '-out', file('leaf.pem'));
  writeFileSync(file('cert.pem'), readFileSync(file('leaf.pem')) + readFileSync(file('ca.pem')));
  return { dir, cert: file('cert.pem'), key: file('key.pem'), ca: file('ca.pem') };
}
const certificates = scenarios.some((s) => s.tls) ? makeCertificates() : null;
const removeCertificates = () => { if (certificates) rmSync(certificates.dir, { recursive: true, force: true }); };
process.on('exit', removeCertificates);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

const tlsArgs = (tls) => (tls ? ['--tls-cert', certificates.cert, '--tls-key', certificates.key] : []);
const servers = {
  tickerhall: (tls) => spawn(join(build, 'bench', 'bench_server'), tlsArgs(tls), { stdio: ['ignore', 'pipe', 'inherit'] }),
  reference: (tls) => spawn(process.execPath, [join(here, 'reference', 'server.mjs'), ...tlsArgs(tls)],
    { stdio: ['ignore', 'pipe', 'inherit'] }),
};

function start(name, tls) {
  const child = servers[name](tls);
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`${name} server ended (${code})`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^port (\d+)$/.exec(line);
      if (match) resolve({ child, port: Number(match[1]) });
    });
  });
}

// Reads /metrics every aPeriod ms until stopped; counts the answers that
// were whole metric pages (the reference has none to give, and answers 404).
function scraper(port, period) {
  let pages = 0, busy = false;
  const timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/metrics`);
      const text = await answer.text();
      if (answer.ok && text.includes('# TYPE')) pages++;
    } catch {
      // a refused scrape counts as none
    }
    busy = false;
  }, period);
  return () => { clearInterval(timer); return pages; };
}

function load(port, pid, scenario, settings, tls) {
  // No --ca: checking the certificate is the client's cost, not the server's.
  const args = ['--port', port, '--pid', pid, '--scenario', scenario, ...(tls ? ['--tls'] : [])];
  for (const [key, value] of Object.entries(settings)) args.push(`--${key}`, value);
  return new Promise((resolve) => {
    const child = spawn(join(build, 'bench', 'bench_loadgen'), args.map(String), { stdio: ['ignore', 'pipe', 'inherit'] });
    let line = '';
    child.stdout.on('data', (data) => { line += data; });
    child.on('exit', () => {
      const result = {};
      for (const [, key, value] of line.matchAll(/(\w+)=(\S+)/g)) result[key] = Number.isNaN(Number(value)) ? value : Number(value);
      resolve(result);
    });
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const results = {};  // scenario label -> server -> list of results
for (let round = 1; round <= rounds; round++) {
  for (const { scenario, settings, tls, scrape } of scenarios) {
    const label = `${tls ? 'tls_' : ''}${scrape ? 'scraped_' : ''}${scenario}_${settings.clients}`;
    // Alternate which server goes first.
    const order = round % 2 ? ['tickerhall', 'reference'] : ['reference', 'tickerhall'];
    for (const name of order) {
      const { child, port } = await start(name, tls);
      const stopScraping = scrape ? scraper(port, scrape) : null;
      const result = await load(port, child.pid, scenario, settings, tls);
      if (stopScraping) result.metric_pages = stopScraping();
      child.kill('SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
      ((results[label] ??= {})[name] ??= []).push(result);
      console.log(`round ${round} server=${name} scenario=${label} ` +
        Object.entries(result).filter(([k]) => k !== 'scenario').map(([k, v]) => `${k}=${v}`).join(' '));
    }
  }
}

const keys = ['delivered_per_s', 'server_cpu_us_per_msg', 'server_cpu_share', 'p50_ms', 'p99_ms', 'max_ms',
  'gen_p50_ms', 'gen_p99_ms', 'lost',
  'rss_kib_per_connection', 'connections_per_s', 'server_cpu_us_per_connection', 'gen_cpu_share',
  'server_cpu_us_per_handshake_full', 'server_cpu_us_per_handshake_resumed', 'resumed_share',
  'handshakes_per_s_full', 'handshakes_per_s_resumed', 'metric_pages'];
const medians = {};  // scenario label -> server -> key -> median
for (const [label, byServer] of Object.entries(results)) {
  const byName = (medians[label] = {});
  for (const [name, list] of Object.entries(byServer)) {
    byName[name] = {};
    for (const key of keys) {
      const values = list.map((r) => r[key]).filter((v) => typeof v === 'number');
      if (values.length) byName[name][key] = median(values);
    }
    console.log(`median server=${name} scenario=${label} ` +
      Object.entries(byName[name]).map(([k, v]) => `${k}=${v}`).join(' '));
  }
  const ours = byName.tickerhall ?? {}, theirs = byName.reference ?? {};
  console.log(`ratio scenario=${label} ` + keys.filter((k) => k !== 'lost' && k !== 'resumed_share' && k in ours && theirs[k])
    .map((k) => `${k}=${(ours[k] / theirs[k]).toFixed(3)}`).join(' '));
}

// The TLS targets, from this run's medians: fanout CPU per delivered message
// at most 1.5 x our plain figure and at most 1/3 of the reference's TLS
// figure; connections per second at least the reference's.
function target(label, what, value, limit, holds) {
  const met = value === undefined || limit === undefined ? 'unknown' : holds(value, limit) ? 'yes' : 'no';
  console.log(`target scenario=${label} ${what} value=${value?.toFixed(3) ?? 'missing'} ` +
    `limit=${limit?.toFixed(3) ?? 'missing'} met=${met}`);
}
// Scraping's cost to delivery: ours with a scraper against ours without, in
// this run (within noise when a scrape takes no lock a writer holds).
for (const label of Object.keys(medians).filter((l) => l.startsWith('scraped_'))) {
  const scraped = medians[label].tickerhall ?? {}, plain = medians[label.slice(8)]?.tickerhall ?? {};
  console.log(`scraping scenario=${label} pages=${scraped.metric_pages ?? 0} ` + ['delivered_per_s', 'server_cpu_us_per_msg']
    .filter((k) => k in scraped && plain[k]).map((k) => `${k}=${(scraped[k] / plain[k]).toFixed(3)}`).join(' '));
}
for (const label of Object.keys(medians).filter((l) => l.startsWith('tls_'))) {
  const ours = medians[label].tickerhall ?? {}, theirs = medians[label].reference ?? {};
  if (label.startsWith('tls_fanout_')) {
    const plain = medians[label.slice(4)]?.tickerhall?.server_cpu_us_per_msg;
    target(label, 'server_cpu_us_per_msg<=1.5*plain', ours.server_cpu_us_per_msg, plain && 1.5 * plain, (v, l) => v <= l);
    target(label, 'server_cpu_us_per_msg<=reference/3', ours.server_cpu_us_per_msg,
      theirs.server_cpu_us_per_msg && theirs.server_cpu_us_per_msg / 3, (v, l) => v <= l);
  } else if (label.startsWith('tls_connect_')) {
    target(label, 'connections_per_s>=reference', ours.connections_per_s, theirs.connections_per_s, (v, l) => v >= l);
  }
}
