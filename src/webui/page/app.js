// The collector's page: polls the /api endpoints once a second and draws
// the top query families with their sparklines, the per-second charts
// (throughput, latency, connections, capture, latency bands), the verbs, the
// busiest clients, the chosen family, the other metrics and the agents.
//
// Every figure says what it is over the range: a p99 of a range is the
// largest per-second p99 in it, never a p99 of the range's commands.
//
// Every text that comes from the API (digests, sample texts, hosts, names,
// versions) reaches the document through textContent only.
'use strict';

(function () {
  const REFRESH_MS = 1000;
  const FETCH_TIMEOUT_MS = 10000;
  const TOP_LIMIT = 20;
  const STALE_AGENT_S = 120;

  // What the page shows; kept in the URL's fragment so a view can be
  // reloaded or shared: #since=300&host=NAME&family=ID, or a range chosen
  // on a chart: #from=UNIX&to=UNIX&...
  const state = {since: 300, from: 0, to: 0, host: '', family: '', live: true,
                 sort: {verbs: {key: 'time_us', desc: true}, callers: {key: 'time_us', desc: true}}};
  const last = {};       // the latest answers, for redraws on a sort
  let running = false;   // a refresh is in flight
  let again = false;     // a change came while it was
  let timer = null;
  let serverNow = 0;     // the collector's clock, from the last top answer

  const $ = (id) => document.getElementById(id);

  // ---- formatting -------------------------------------------------------

  const intFmt = new Intl.NumberFormat('en-US', {maximumFractionDigits: 0});

  function fmtNumber(v) {
    if (!Number.isFinite(v)) return '–';
    if (Math.abs(v) >= 100) return intFmt.format(v);
    if (Math.abs(v) >= 10) return v.toFixed(1);
    return v.toFixed(2).replace(/\.?0+$/, '') || '0';
  }

  function fmtDuration(us) {
    if (!Number.isFinite(us)) return '–';
    if (us === 0) return '0';
    const a = Math.abs(us);
    if (a < 1000) return us.toFixed(a < 10 ? 1 : 0) + ' µs';
    if (a < 1e6) return (us / 1e3).toFixed(a < 1e4 ? 2 : 1) + ' ms';
    if (a < 6e7) return (us / 1e6).toFixed(2) + ' s';
    if (a < 3.6e9) return (us / 6e7).toFixed(1) + ' min';
    return (us / 3.6e9).toFixed(1) + ' h';
  }

  // A p99 of 0 is one the agent did not send (no duration of that second
  // fed its quantile): there is none to show.
  function fmtP99(us) {
    return Number.isFinite(us) && us > 0 ? fmtDuration(us) : '–';
  }

  function pad2(n) { return n < 10 ? '0' + n : String(n); }

  function fmtClock(ts) {
    const d = new Date(ts * 1000);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }

  function fmtMinute(ts) {
    const d = new Date(ts * 1000);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function fmtDateTime(ts) {
    const d = new Date(ts * 1000);
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
        fmtClock(ts);
  }

  function fmtAge(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min ago';
    return Math.floor(s / 86400) + ' d ago';
  }

  function nowSeconds() {
    return serverNow > 0 ? serverNow : Math.floor(Date.now() / 1000);
  }

  // ---- DOM helpers ------------------------------------------------------

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function cell(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  // Redraws a table body only when what it shows changed, so a selection
  // in it survives the refreshes.
  const drawn = new WeakMap();  // tbody -> the answer it shows
  function fillRows(tbody, answer, build) {
    const key = JSON.stringify(answer);
    if (drawn.get(tbody) === key) return;
    drawn.set(tbody, key);
    tbody.replaceChildren(...build());
  }

  function emptyRow(columns, text) {
    const tr = document.createElement('tr');
    tr.className = 'empty';
    const td = cell('td', '', text);
    td.colSpan = columns;
    tr.appendChild(td);
    return tr;
  }

  // ---- state in the URL -------------------------------------------------

  function readHash() {
    const p = new URLSearchParams(location.hash.replace(/^#/, ''));
    const since = parseInt(p.get('since') || '', 10);
    if (Number.isFinite(since) && since > 0) state.since = since;
    const from = parseInt(p.get('from') || '', 10), to = parseInt(p.get('to') || '', 10);
    const chosen = Number.isFinite(from) && Number.isFinite(to) && from > 0 && to >= from;
    state.from = chosen ? from : 0;
    state.to = chosen ? to : 0;
    state.host = p.get('host') || '';
    state.family = /^[0-9a-f]{16}$/.test(p.get('family') || '') ? p.get('family') : '';
  }

  function writeHash() {
    const p = new URLSearchParams();
    if (state.from) {
      p.set('from', String(state.from));
      p.set('to', String(state.to));
    } else {
      p.set('since', String(state.since));
    }
    if (state.host) p.set('host', state.host);
    if (state.family) p.set('family', state.family);
    history.replaceState(null, '', '#' + p.toString());
  }

  // ---- fetching ---------------------------------------------------------

  async function getJSON(path) {
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), FETCH_TIMEOUT_MS);
    try {
      const r = await fetch(path, {signal: ctl.signal, cache: 'no-store'});
      let body = null;
      try { body = await r.json(); } catch (e) { body = null; }
      if (!r.ok) {
        const why = body && typeof body.error === 'string' ? body.error : r.statusText;
        throw new Error('HTTP ' + r.status + (why ? ': ' + why : ''));
      }
      if (body === null) throw new Error('not JSON');
      return body;
    } catch (e) {
      if (e.name === 'AbortError') throw new Error('no answer in ' + FETCH_TIMEOUT_MS / 1000 + ' s');
      throw e;
    } finally {
      clearTimeout(t);
    }
  }

  function rangeQuery() {
    let q = state.from ? 'from=' + state.from + '&to=' + state.to : 'since=' + encodeURIComponent(state.since);
    if (state.host) q += '&host=' + encodeURIComponent(state.host);
    return q;
  }

  // ---- charts -----------------------------------------------------------

  const charts = {};

  // A tick spacing of whole seconds, minutes or hours giving at most six
  // ticks over the range.
  function tickStep(span) {
    for (const s of [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600]) {
      if (span / s <= 6) return s;
    }
    return 43200;
  }

  // Ticks on the whole seconds, minutes or hours of the local clock within
  // [min, max], so that each label names its tick's own time.
  function alignedTicks(min, max, step) {
    const offset = (t) => -new Date(t * 1000).getTimezoneOffset() * 60;
    const ticks = [];
    let t = Math.ceil((min + offset(min)) / step) * step - offset(min);
    for (; t <= max && ticks.length < 100; t += step) ticks.push({value: t});
    return ticks;
  }

  function makeChart(id, kind) {
    const box = $(id);
    const canvas = box.querySelector('canvas');
    const datasets = kind === 'tput'
      ? [{label: 'queries/s', data: [], borderColor: '#2563eb', backgroundColor: 'rgba(37,99,235,0.12)',
          fill: 'origin'}]
      : [{label: 'mean', data: [], borderColor: '#059669', backgroundColor: '#059669'},
         {label: 'p99', data: [], borderColor: '#d97706', backgroundColor: '#d97706'}];
    const yTick = kind === 'tput' ? (v) => fmtNumber(v) : (v) => fmtDuration(v);
    const x = {step: 1};  // the tick spacing, set with the range
    const chart = new Chart(canvas, {
      type: 'line',
      data: {datasets: datasets},
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        responsive: true,
        maintainAspectRatio: false,
        spanGaps: false,
        interaction: {mode: 'index', intersect: false, axis: 'x'},
        elements: {point: {radius: 0, hitRadius: 4}, line: {borderWidth: 1.5, tension: 0}},
        scales: {
          x: {type: 'linear', bounds: 'data', grid: {color: '#eef0f3'},
              afterBuildTicks: (axis) => { axis.ticks = alignedTicks(axis.min, axis.max, x.step); },
              ticks: {maxRotation: 0, autoSkip: true, includeBounds: false,
                      callback: (v) => (x.step >= 60 ? fmtMinute(v) : fmtClock(v))}},
          y: {beginAtZero: true, ticks: {maxTicksLimit: 5, callback: yTick}, grid: {color: '#eef0f3'}},
        },
        plugins: {
          legend: {display: kind !== 'tput', position: 'top', align: 'end',
                   labels: {boxWidth: 10, boxHeight: 10}},
          // No decimation: undoing it (when a chart grows wide enough, as a
          // family's charts do once their panel is shown) leaves the
          // dataset's data read-only in this Chart.js, and the next refresh
          // fails on it. A day's seconds are few enough to draw as they are.
          decimation: {enabled: false},
          tooltip: {callbacks: {
            title: (items) => items.length ? fmtClock(items[0].parsed.x) : '',
            label: (item) => item.dataset.label + ': ' + yTick(item.parsed.y),
          }},
        },
      },
    });
    charts[id] = {chart: chart, box: box, x: x};
  }

  function timeAxis(x) {
    return {type: 'linear', bounds: 'data', grid: {color: '#eef0f3'},
            afterBuildTicks: (axis) => { axis.ticks = alignedTicks(axis.min, axis.max, x.step); },
            ticks: {maxRotation: 0, autoSkip: true, includeBounds: false,
                    callback: (v) => (x.step >= 60 ? fmtMinute(v) : fmtClock(v))}};
  }

  // A chart of other metrics: lines (per second, or a level on the right
  // axis) or stacked bars.
  function makeMetricChart(id, datasets, stacked) {
    const box = $(id);
    const x = {step: 1};
    const right = datasets.some((d) => d.yAxisID === 'y2');
    const scales = {x: timeAxis(x),
                    y: {beginAtZero: true, stacked: !!stacked, ticks: {maxTicksLimit: 5, callback: fmtNumber},
                        grid: {color: '#eef0f3'}}};
    if (stacked) scales.x.stacked = true;
    if (right) {
      scales.y2 = {position: 'right', beginAtZero: true, ticks: {maxTicksLimit: 5, callback: fmtNumber},
                   grid: {drawOnChartArea: false}};
    }
    const chart = new Chart(box.querySelector('canvas'), {
      type: stacked ? 'bar' : 'line',
      data: {datasets: datasets.map((d) => Object.assign({data: []}, d))},
      options: {
        animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: false,
        interaction: {mode: 'index', intersect: false, axis: 'x'},
        elements: {point: {radius: 0, hitRadius: 4}, line: {borderWidth: 1.5, tension: 0}},
        datasets: {bar: {barPercentage: 1, categoryPercentage: 1}},
        scales: scales,
        plugins: {
          legend: {display: true, position: 'top', align: 'end', labels: {boxWidth: 10, boxHeight: 10}},
          tooltip: {callbacks: {
            title: (items) => items.length ? fmtClock(items[0].parsed.x) : '',
            label: (item) => item.dataset.label + ': ' + fmtNumber(item.parsed.y),
          }},
        },
      },
    });
    charts[id] = {chart: chart, box: box, x: x};
  }

  // Sets a chart's datasets and time axis; `points` is what the answer had.
  function showOnChart(id, sets, from, to, points) {
    const c = charts[id];
    sets.forEach((data, i) => { if (c.chart.data.datasets[i]) c.chart.data.datasets[i].data = data; });
    c.chart.options.scales.x.min = from;
    c.chart.options.scales.x.max = to;
    c.x.step = tickStep(to - from);
    c.chart.options.scales.x.ticks.stepSize = c.x.step;
    c.chart.update('none');
    c.box.dataset.points = String(points);
    const ticks = c.chart.scales.x ? c.chart.scales.x.ticks : [];
    c.box.dataset.ticks = ticks.map((t) => t.value + '=' + t.label).join(',');
  }

  // Sums the series of a metric-series answer whose names match, per point,
  // as a rate (per second) or, for levels, as the level.
  function sumSeries(answer, re) {
    const step = answer && answer.step > 0 ? answer.step : 1;
    const by = new Map();
    let points = 0;
    for (const s of (answer && Array.isArray(answer.series) ? answer.series : [])) {
      if (!re.test(String(s.name))) continue;
      const level = s.kind === 'last';
      for (const [ts, v] of (Array.isArray(s.points) ? s.points : [])) {
        by.set(ts, (by.get(ts) || 0) + (level ? Number(v) : Number(v) / step));
        points++;
      }
    }
    const data = [...by.entries()].sort((a, b) => a[0] - b[0]).map(([ts, y]) => ({x: ts, y: y}));
    return {data: data, points: points, step: step};
  }

  function drawConnections(answer, from, to) {
    const opened = sumSeries(answer, /\.connections\.open\.[^.]+\.tput$/);
    const closed = sumSeries(answer, /\.connections\.close\.[^.]+\.tput$/);
    const tracked = sumSeries(answer, /\.connections\.tracked\.count$/);
    showOnChart('chart-connections', [opened.data, closed.data, tracked.data], from, to,
                opened.points + closed.points + tracked.points);
  }

  function drawCapture(answer, from, to) {
    const captured = sumSeries(answer, /\.packets_captured\.tput$/);
    const dropped = sumSeries(answer, /\.packets_(if)?dropped\.tput$/);
    showOnChart('chart-capture', [captured.data, dropped.data], from, to, captured.points + dropped.points);
    // Drops over the range, red when there were any.
    let lost = 0;
    for (const p of dropped.data) lost += p.y * dropped.step;
    const el = $('capture-drops');
    setText(el, lost > 0 ? intFmt.format(Math.round(lost)) + ' dropped in the range' : 'no drops in the range');
    el.classList.toggle('bad', lost > 0);
    el.dataset.dropped = String(lost);
  }

  // "host.totals.queries.latency.band_0000100us_0000500us.count" -> [100, 500]
  function bandBounds(name) {
    const m = /band_(\d+)us_(\d+us|inf)\.count$/.exec(name);
    if (!m) return null;
    return [parseInt(m[1], 10), m[2] === 'inf' ? Infinity : parseInt(m[2], 10)];
  }

  function bandLabel(b) {
    if (b[0] === 0) return '≤ ' + fmtDuration(b[1]);
    if (b[1] === Infinity) return '> ' + fmtDuration(b[0]);
    return fmtDuration(b[0]) + '–' + fmtDuration(b[1]);
  }

  // Green for the fast bands to red for the slow ones.
  function bandColor(i, n) {
    const hue = 140 - (140 * i) / Math.max(1, n - 1);
    return 'hsl(' + hue.toFixed(0) + ', 65%, 48%)';
  }

  function drawBands(answer, from, to) {
    const step = answer && answer.step > 0 ? answer.step : 1;
    const bands = [];
    for (const s of (answer && Array.isArray(answer.series) ? answer.series : [])) {
      const b = bandBounds(String(s.name));
      const points = Array.isArray(s.points) ? s.points : [];
      // The agent sends every band every second: those empty over the
      // whole range stay out of the chart and its legend.
      if (b && points.some((p) => Number(p[1]) > 0)) bands.push({b: b, points: points});
    }
    bands.sort((a, b) => a.b[0] - b.b[0]);
    const c = charts['chart-bands'];
    // The bands present in the answer, fastest first.
    c.chart.data.datasets = bands.map((band, i) => ({
      label: bandLabel(band.b),
      data: band.points.map(([ts, v]) => ({x: ts, y: Number(v) / step})),
      backgroundColor: bandColor(i, bands.length),
      borderWidth: 0,
    }));
    let points = 0;
    for (const band of bands) points += band.points.length;
    showOnChart('chart-bands', [], from, to, points);
    c.box.dataset.bands = bands.map((band) => band.b[0]).join(',');
  }

  // Fills a pair of charts (throughput, latency) from a series answer over
  // [from, to]. Seconds without data read as zero queries and no latency.
  function drawSeries(tputId, latencyId, series, from, to) {
    const step = series && series.step > 0 ? series.step : 1;
    const points = series && Array.isArray(series.points) ? series.points : [];
    const tput = [], mean = [], p99 = [];
    let prev = null;
    for (const p of points) {
      const [ts, count, meanUs, p99Us] = p;
      if (prev !== null && ts - prev > step) {
        tput.push({x: prev + step, y: 0});
        if (ts - step > prev + step) tput.push({x: ts - step, y: 0});
        mean.push({x: prev + step, y: NaN});
        p99.push({x: prev + step, y: NaN});
      }
      tput.push({x: ts, y: count / step});
      mean.push({x: ts, y: count > 0 ? meanUs : NaN});
      p99.push({x: ts, y: p99Us > 0 ? p99Us : NaN});
      prev = ts;
    }
    for (const [id, sets] of [[tputId, [tput]], [latencyId, [mean, p99]]]) {
      const c = charts[id];
      sets.forEach((data, i) => { c.chart.data.datasets[i].data = data; });
      c.chart.options.scales.x.min = from;
      c.chart.options.scales.x.max = to;
      c.x.step = tickStep(to - from);
      c.chart.options.scales.x.ticks.stepSize = c.x.step;
      c.chart.update('none');
      c.box.dataset.points = String(points.length);
      // What the time axis shows, value and label, for tests and tools.
      const ticks = c.chart.scales.x ? c.chart.scales.x.ticks : [];
      c.box.dataset.ticks = ticks.map((t) => t.value + '=' + t.label).join(',');
    }
  }

  // ---- sections ---------------------------------------------------------

  const topRows = new Map();  // id -> <tr>

  function topRow(id) {
    let tr = topRows.get(id);
    if (tr) return tr;
    tr = document.createElement('tr');
    tr.dataset.id = id;
    tr.tabIndex = 0;
    for (const c of ['verb', 'digest', 'count num', 'tput num', 'time num', 'mean num', 'p99 num', 'errors num']) {
      tr.appendChild(cell('td', c, ''));
    }
    const share = cell('td', 'share num', '');
    tr.appendChild(share);
    const spark = cell('td', 'spark', undefined);
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 100 20');
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.appendChild(document.createElementNS(SVG, 'polyline'));
    spark.appendChild(svg);
    tr.appendChild(spark);
    topRows.set(id, tr);
    return tr;
  }

  const SVG = 'http://www.w3.org/2000/svg';

  // A family's throughput over [from, to] as a line in a 100 x 20 box,
  // scaled to its own peak; seconds without commands are zero.
  function drawSpark(td, spark, from, to) {
    const step = spark && spark.step > 0 ? spark.step : 1;
    const points = spark && Array.isArray(spark.points) ? spark.points : [];
    const span = Math.max(1, to - from);
    let peak = 0;
    for (const p of points) peak = Math.max(peak, Number(p[1]) / step);
    const xy = [];
    const at = (ts) => (100 * (ts - from) / span).toFixed(2);
    const y = (v) => (19 - (peak > 0 ? 18 * v / peak : 0)).toFixed(2);
    let prev = null;
    for (const p of points) {
      const ts = Number(p[0]), v = Number(p[1]) / step;
      if (prev === null) xy.push(at(Math.max(from, ts - step)) + ',' + y(0));
      else if (ts - prev > step) xy.push(at(prev + step) + ',' + y(0), at(ts - step) + ',' + y(0));
      xy.push(at(ts) + ',' + y(v));
      prev = ts;
    }
    const line = xy.join(' ');
    const poly = td.querySelector('polyline');
    if (poly.getAttribute('points') !== line) poly.setAttribute('points', line);
    td.dataset.points = String(points.length);
    td.title = points.length ? 'queries/s over the range; peak ' + fmtNumber(peak) + ' /s' : 'no commands in the range';
  }

  function drawTop(top) {
    const span = Math.max(1, top.to - top.from + 1);
    const total = top.total || {};
    setText($('total-count'), fmtNumber(total.count));
    setText($('total-tput'), fmtNumber(total.count / span) + ' /s');
    setText($('total-time'), fmtDuration(total.time_us));
    setText($('total-mean'), total.count > 0 ? fmtDuration(total.mean_us) : '–');
    setText($('total-p99'), fmtP99(total.p99_us));

    const tbody = $('top-families').tBodies[0];
    const families = Array.isArray(top.families) ? top.families : [];
    const seen = new Set();
    const rows = [];
    for (const f of families) {
      const id = String(f.id);
      if (seen.has(id)) continue;
      seen.add(id);
      const tr = topRow(id);
      const c = tr.cells;
      setText(c[0], String(f.verb || ''));
      const digest = String(f.digest || '');
      setText(c[1], digest || '(digest not known yet)');
      c[1].classList.toggle('unknown', !digest);
      if (c[1].title !== digest) c[1].title = digest;
      setText(c[2], String(Math.round(f.count)));
      setText(c[3], fmtNumber(f.count / span) + ' /s');
      setText(c[4], fmtDuration(f.time_us));
      setText(c[5], f.count > 0 ? fmtDuration(f.mean_us) : '–');
      setText(c[6], fmtP99(f.p99_us));
      // Failures; cluster redirections apart, as they are not failures.
      const errs = Number.isFinite(f.errors) ? Math.round(f.errors) : 0;
      const redirects = Number.isFinite(f.redirects) ? Math.round(f.redirects) : 0;
      setText(c[7], (errs > 0 ? String(errs) : '–') + (redirects > 0 ? ' (+' + redirects + ' redirects)' : ''));
      c[7].classList.toggle('has-errors', errs > 0);
      const share = Number.isFinite(f.share) ? f.share : 0;
      setText(c[8], (share * 100).toFixed(1) + ' %');
      c[8].style.setProperty('--share', String(Math.min(1, Math.max(0, share))));
      drawSpark(c[9], f.spark, top.from, top.to);
      tr.classList.toggle('selected', id === state.family);
      rows.push(tr);
    }
    for (const id of [...topRows.keys()]) if (!seen.has(id)) topRows.delete(id);
    if (rows.length === 0) rows.push(emptyRow(10, 'no queries in this range'));
    // Rows are reused, so only what changed is redrawn.
    const current = [...tbody.children];
    if (current.length !== rows.length || current.some((tr, i) => tr !== rows[i])) {
      tbody.replaceChildren(...rows);
    }
  }

  // Sorts rows by the table's chosen key; ties keep the answer's order.
  function sorted(table, items) {
    const s = state.sort[table];
    const out = items.map((it, i) => [it, i]);
    out.sort((a, b) => {
      const x = a[0][s.key], y = b[0][s.key];
      const c = typeof x === 'string' || typeof y === 'string'
        ? String(x).localeCompare(String(y)) : (Number(x) || 0) - (Number(y) || 0);
      return c !== 0 ? (s.desc ? -c : c) : a[1] - b[1];
    });
    return out.map((p) => p[0]);
  }

  function markSort(table) {
    const s = state.sort[table];
    for (const th of $(table).tHead.rows[0].cells) {
      const on = th.dataset.key === s.key && th === sortHead(table);
      th.classList.toggle('sorted', on);
      th.setAttribute('aria-sort', on ? (s.desc ? 'descending' : 'ascending') : 'none');
    }
  }

  // The heading clicked last (several may sort by one key).
  const sortHeads = {};
  function sortHead(table) {
    return sortHeads[table] ||
        [...$(table).tHead.rows[0].cells].find((th) => th.dataset.key === state.sort[table].key);
  }

  // Cluster redirections are error replies that are no failures.
  const REDIRECTS = new Set(['moved', 'ask']);

  // Failed replies per verb from the other metrics
  // (host.verbs.<verb>.errors.<code>.tput), redirections left out.
  function verbErrors(capture) {
    const by = new Map();
    for (const m of (capture && Array.isArray(capture.metrics) ? capture.metrics : [])) {
      const r = /^host\.verbs\.([^.]+)\.errors\.([^.]+)\.tput$/.exec(String(m.name || ''));
      if (r && !REDIRECTS.has(r[2])) by.set(r[1], (by.get(r[1]) || 0) + (Number(m.value) || 0));
    }
    return by;
  }

  // Every failed reply of the range (host.totals.queries.errors.<code>.tput),
  // redirections left out.
  function drawTotalErrors(capture) {
    let n = 0;
    for (const m of (Array.isArray(capture.metrics) ? capture.metrics : [])) {
      const r = /^host\.totals\.queries\.errors\.([^.]+)\.tput$/.exec(String(m.name || ''));
      if (r && !REDIRECTS.has(r[1])) n += Number(m.value) || 0;
    }
    const el = $('total-errors');
    setText(el, n > 0 ? String(Math.round(n)) : '–');
    el.classList.toggle('bad', n > 0);
  }

  // An error count, red when there were any; none reported reads as a dash
  // (an agent that does not read replies reports none).
  function errorsCell(n) {
    const td = cell('td', 'errors num', n > 0 ? String(Math.round(n)) : '–');
    td.classList.toggle('bad', n > 0);
    return td;
  }

  function drawVerbs(answer) {
    const span = Math.max(1, answer.to - answer.from + 1);
    const errors = verbErrors(last.capture);
    const verbs = sorted('verbs', (Array.isArray(answer.verbs) ? answer.verbs : []).map((v) =>
      Object.assign({}, v, {errors: errors.get(String(v.verb || '')) || 0})));
    // The throughput column depends on the range's length too.
    fillRows($('verbs').tBodies[0], [verbs, state.sort.verbs, span], () => {
      const rows = verbs.map((v) => {
        const tr = document.createElement('tr');
        tr.dataset.verb = String(v.verb || '');
        tr.appendChild(cell('td', 'verb', String(v.verb || '')));
        tr.appendChild(cell('td', 'count num', String(Math.round(v.count))));
        tr.appendChild(cell('td', 'tput num', fmtNumber(v.count / span) + ' /s'));
        tr.appendChild(cell('td', 'time num', fmtDuration(v.time_us)));
        tr.appendChild(cell('td', 'mean num', v.count > 0 ? fmtDuration(v.mean_us) : '–'));
        tr.appendChild(cell('td', 'p99 num', fmtP99(v.p99_us)));
        const share = Number.isFinite(v.share) ? v.share : 0;
        tr.appendChild(cell('td', 'share num', (share * 100).toFixed(1) + ' %'));
        tr.appendChild(errorsCell(v.errors));
        return tr;
      });
      if (rows.length === 0) rows.push(emptyRow(8, 'no verbs in this range'));
      return rows;
    });
    markSort('verbs');
  }

  // The agent names a caller by its address with dots and colons made
  // underscores: an IPv4 address reads as one again.
  function callerAddress(name) {
    return /^\d{1,3}(_\d{1,3}){3}$/.test(name) ? name.replace(/_/g, '.') : name;
  }

  // The busiest clients from the agent's per-caller figures
  // (host.callers.<caller>.tput and .time_us), summed over the hosts shown.
  function drawCallers(capture) {
    const by = new Map();
    for (const m of (Array.isArray(capture.metrics) ? capture.metrics : [])) {
      // Caller names have no dots (the agent made them underscores).
      const r = /^host\.callers\.([^.]+)\.(tput|time_us|errors\.([^.]+)\.tput)$/.exec(String(m.name || ''));
      if (!r) continue;
      const c = by.get(r[1]) || {address: callerAddress(r[1]), count: 0, time_us: 0, errors: 0};
      const v = Number(m.value) || 0;
      if (r[2] === 'tput') c.count += v;
      else if (r[2] === 'time_us') c.time_us += v;
      else if (!REDIRECTS.has(r[3])) c.errors += v;
      by.set(r[1], c);
    }
    let total = 0;
    for (const c of by.values()) total += c.time_us;
    for (const c of by.values()) c.share = total > 0 ? c.time_us / total : 0;
    const callers = sorted('callers', [...by.values()].sort((a, b) => b.time_us - a.time_us));
    fillRows($('callers').tBodies[0], [callers, state.sort.callers], () => {
      const rows = callers.map((c) => {
        const tr = document.createElement('tr');
        tr.appendChild(cell('td', 'address', c.address));
        tr.appendChild(cell('td', 'count num', String(Math.round(c.count))));
        tr.appendChild(cell('td', 'time num', fmtDuration(c.time_us)));
        tr.appendChild(cell('td', 'share num', (c.share * 100).toFixed(1) + ' %'));
        tr.appendChild(errorsCell(c.errors));
        return tr;
      });
      if (rows.length === 0) rows.push(emptyRow(5, 'no client figures in this range'));
      return rows;
    });
    markSort('callers');
  }

  function drawFamily(fam) {
    setText($('family-verb'), String(fam.verb || ''));
    const digest = String(fam.digest || '');
    setText($('family-digest'), digest || '(digest not known yet)');
    $('family-digest').classList.toggle('unknown', !digest);
    const errors = Array.isArray(fam.errors) ? fam.errors : [];
    setText($('family-errors'), errors.length === 0 ? 'no error replies stored'
      : 'error replies: ' + errors.map((e) => String(e.code || '') + ' ' + Math.round(Number(e.count) || 0) +
          (e.redirect ? ' (redirect)' : '')).join(', '));
    const samples = Array.isArray(fam.samples) ? fam.samples : [];
    fillRows($('family-samples').tBodies[0], samples, () => {
      const rows = samples.map((s) => {
        const tr = document.createElement('tr');
        tr.appendChild(cell('td', 'ts', fmtClock(s.ts)));
        tr.appendChild(cell('td', 'host', String(s.host || '')));
        tr.appendChild(cell('td', 'duration num', fmtDuration(s.duration_us)));
        tr.appendChild(cell('td', 'text', String(s.text || '')));
        return tr;
      });
      // Samples carry the commands' values: the collector gives them to the
      // token holder only and says so.
      const none = typeof fam.samples_withheld === 'string' ? fam.samples_withheld : 'no samples yet';
      if (rows.length === 0) rows.push(emptyRow(4, none));
      return rows;
    });
  }

  // The other metrics as a table, without those shown in their own panels
  // (clients, latency bands).
  function drawMetricsTable(capture) {
    const metrics = (Array.isArray(capture.metrics) ? capture.metrics : []).filter((m) =>
      !/^host\.(callers|verbs|queries)\./.test(String(m.name || '')) && bandBounds(String(m.name || '')) === null);
    fillRows($('capture-metrics').tBodies[0], metrics, () => {
      const rows = metrics.map((m) => {
        const tr = document.createElement('tr');
        tr.appendChild(cell('td', 'host', String(m.host || '')));
        tr.appendChild(cell('td', 'name', String(m.name || '')));
        // Running totals show their increase, levels their last value,
        // counts their sum.
        const kind = {increase: 'increase', last: 'last value', sum: 'sum'}[m.kind] || '';
        tr.appendChild(cell('td', 'kind', kind));
        tr.appendChild(cell('td', 'value num', fmtNumber(Number(m.value))));
        return tr;
      });
      if (rows.length === 0) rows.push(emptyRow(4, 'no metrics in this range'));
      return rows;
    });
  }

  function drawAgents(answer) {
    const agents = Array.isArray(answer.agents) ? answer.agents : [];
    const now = nowSeconds();
    const rows = agents.map((a) => {
      const tr = document.createElement('tr');
      const age = now - a.last_checkin;
      tr.classList.toggle('stale', age > STALE_AGENT_S);
      tr.appendChild(cell('td', 'host', String(a.host || '')));
      tr.appendChild(cell('td', 'hostname', String(a.hostname || '')));
      tr.appendChild(cell('td', 'version', String(a.version || '')));
      tr.appendChild(cell('td', 'first-seen', fmtDateTime(a.first_seen)));
      const last = cell('td', 'last-checkin num', fmtAge(age));
      last.title = fmtDateTime(a.last_checkin);
      tr.appendChild(last);
      tr.appendChild(cell('td', 'checkins num', String(a.checkins)));
      return tr;
    });
    if (rows.length === 0) rows.push(emptyRow(6, 'no agent has checked in'));
    $('agents').tBodies[0].replaceChildren(...rows);

    // The host choice follows the agents that checked in.
    const select = $('host');
    const hosts = [...new Set(agents.map((a) => String(a.host || '')).filter((h) => h))].sort();
    if (state.host && !hosts.includes(state.host)) hosts.push(state.host);
    const have = [...select.options].slice(1).map((o) => o.value);
    if (have.join('\n') !== hosts.join('\n')) {
      const options = [select.options[0]];
      for (const h of hosts) {
        const o = document.createElement('option');
        o.value = h;
        o.textContent = h;
        options.push(o);
      }
      select.replaceChildren(...options);
    }
    select.value = state.host;
  }

  function showStatus(errors) {
    const el = $('status');
    if (errors.length) {
      setText(el, errors.join('; '));
      el.className = 'status error';
    } else {
      setText(el, (state.live ? 'live · ' : 'paused · ') + 'updated ' + fmtClock(Date.now() / 1000));
      el.className = 'status ok';
    }
  }

  // ---- the refresh loop -------------------------------------------------

  // One refresh: every answer is fetched in parallel, then the page is drawn
  // in one go. A new refresh starts only after this one ended.
  async function refresh() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    clearTimeout(timer);
    timer = null;
    const family = state.family;
    const q = rangeQuery();
    const jobs = {
      top: getJSON('api/top?' + q + '&limit=' + TOP_LIMIT + '&sparks=1'),
      series: getJSON('api/series?' + q),
      verbs: getJSON('api/verbs?' + q),
      capture: getJSON('api/capture?' + q),
      connections: getJSON('api/metric-series?' + q + '&group=connections'),
      packets: getJSON('api/metric-series?' + q + '&group=capture'),
      bands: getJSON('api/metric-series?' + q + '&group=latency'),
      agents: getJSON('api/agents'),
    };
    if (family) {
      jobs.family = getJSON('api/family?id=' + encodeURIComponent(family));
      jobs.familySeries = getJSON('api/series?' + q + '&id=' + encodeURIComponent(family));
    }
    const names = Object.keys(jobs);
    const settled = await Promise.allSettled(names.map((n) => jobs[n]));
    const got = {};
    const errors = [];
    settled.forEach((r, i) => {
      if (r.status === 'fulfilled') got[names[i]] = r.value;
      else errors.push(names[i] + ': ' + (r.reason && r.reason.message ? r.reason.message : r.reason));
    });

    try {
      if (got.top) {
        serverNow = got.top.to;
        drawTop(got.top);
      }
      const to = got.top ? got.top.to : (state.to || nowSeconds());
      const from = got.top ? got.top.from : (state.from || to - state.since);
      drawRange(from, to);
      if (got.series) {
        drawSeries('chart-server-tput', 'chart-server-latency', got.series, from, to);
        setText($('server-latency-unit'), got.series.step >= 60
          ? 'mean and the largest per-second p99 of each minute' : 'mean and p99 of each second');
      }
      if (got.capture) {
        last.capture = got.capture;
        drawMetricsTable(got.capture);
        drawCallers(got.capture);
        drawTotalErrors(got.capture);
      }
      if (got.verbs) {
        last.verbs = got.verbs;
        drawVerbs(got.verbs);
      }
      if (got.connections) drawConnections(got.connections, from, to);
      if (got.packets) drawCapture(got.packets, from, to);
      if (got.bands) drawBands(got.bands, from, to);
      if (got.agents) drawAgents(got.agents);
      if (family && family === state.family) {
        if (got.family) {
          drawFamily(got.family);
        } else if (errors.some((e) => e.startsWith('family: '))) {
          setText($('family-digest'), '(no details: ' + errors.find((e) => e.startsWith('family: ')).slice(8) + ')');
          $('family-digest').classList.add('unknown');
        }
        if (got.familySeries) drawSeries('chart-family-tput', 'chart-family-latency', got.familySeries, from, to);
      }
    } catch (e) {
      errors.push('page: ' + e.message);
    }
    showStatus(errors);

    running = false;
    if (again) {
      again = false;
      refresh();
    } else if (state.live) {
      timer = setTimeout(refresh, REFRESH_MS);
    }
  }

  // What the figures are over, in words.
  function drawRange(from, to) {
    const text = state.from
      ? 'figures from ' + fmtDateTime(from) + ' to ' + fmtDateTime(to) + ' (chosen on a chart)'
      : 'figures over the last ' + fmtSpan(to - from + 1) + ', to ' + fmtClock(to);
    setText($('range-text'), text);
  }

  function fmtSpan(s) {
    if (s % 3600 === 0) return s / 3600 + ' h';
    if (s % 60 === 0) return s / 60 + ' min';
    return s + ' s';
  }

  // ---- choices ----------------------------------------------------------

  // A range chosen by dragging across the server's throughput chart.
  function chooseOnChart() {
    const c = charts['chart-server-tput'];
    const canvas = c.box.querySelector('canvas');
    let start = null;
    canvas.addEventListener('mousedown', (e) => {
      if (e.button === 0) start = e.offsetX;
    });
    canvas.addEventListener('mouseup', (e) => {
      if (start === null) return;
      const a = Math.min(start, e.offsetX), b = Math.max(start, e.offsetX);
      start = null;
      if (b - a < 4) return;  // a click, not a drag
      const x = c.chart.scales.x;
      const from = Math.floor(x.getValueForPixel(a)), to = Math.ceil(x.getValueForPixel(b));
      if (!(to > from)) return;
      state.from = from;
      state.to = to;
      const range = $('range');
      range.value = 'custom';
      writeHash();
      refresh();
    });
  }

  function sortOnClick(table) {
    $(table).tHead.addEventListener('click', (e) => {
      const th = e.target.closest('th[data-key]');
      if (!th) return;
      const s = state.sort[table];
      if (sortHeads[table] === th || (!sortHeads[table] && s.key === th.dataset.key)) s.desc = !s.desc;
      else {
        s.key = th.dataset.key;
        // Names read best from A, figures from the largest.
        s.desc = th.dataset.key !== 'verb' && th.dataset.key !== 'address';
      }
      sortHeads[table] = th;
      if (table === 'verbs' && last.verbs) drawVerbs(last.verbs);
      if (table === 'callers' && last.capture) drawCallers(last.capture);
    });
  }

  function showFamilyPanel() {
    const panel = $('family');
    panel.hidden = !state.family;
    setText($('family-id'), state.family);
    for (const tr of topRows.values()) tr.classList.toggle('selected', tr.dataset.id === state.family);
  }

  function selectFamily(id) {
    if (id === state.family) return;
    state.family = id;
    writeHash();
    // Nothing of the previous family stays on screen.
    setText($('family-verb'), '');
    setText($('family-digest'), '');
    setText($('family-errors'), '');
    fillRows($('family-samples').tBodies[0], null, () => []);
    drawSeries('chart-family-tput', 'chart-family-latency', null, 0, 1);
    showFamilyPanel();
    if (id) {
      refresh();
      $('family').scrollIntoView({behavior: 'smooth', block: 'nearest'});
    }
  }

  function start() {
    readHash();
    const range = $('range');
    if (![...range.options].some((o) => o.value === String(state.since))) {
      const o = document.createElement('option');
      o.value = String(state.since);
      o.textContent = 'last ' + state.since + ' s';
      range.appendChild(o);
    }
    range.value = state.from ? 'custom' : String(state.since);
    if (state.host) drawAgents({agents: []});

    makeChart('chart-server-tput', 'tput');
    makeChart('chart-server-latency', 'latency');
    makeChart('chart-family-tput', 'tput');
    makeChart('chart-family-latency', 'latency');
    makeMetricChart('chart-connections', [
      {label: 'opened/s', borderColor: '#2563eb', backgroundColor: '#2563eb'},
      {label: 'closed/s', borderColor: '#7c3aed', backgroundColor: '#7c3aed'},
      {label: 'tracked', borderColor: '#6b7280', backgroundColor: '#6b7280', borderDash: [4, 3], yAxisID: 'y2'},
    ]);
    makeMetricChart('chart-capture', [
      {label: 'captured/s', borderColor: '#059669', backgroundColor: '#059669'},
      // Drops in red, a dot on every second that had any.
      {label: 'dropped/s', borderColor: '#dc2626', backgroundColor: '#dc2626',
       pointRadius: (ctx) => (ctx.raw && ctx.raw.y > 0 ? 2.5 : 0)},
    ]);
    makeMetricChart('chart-bands', [], true);
    showFamilyPanel();
    chooseOnChart();
    sortOnClick('verbs');
    sortOnClick('callers');

    range.addEventListener('change', () => {
      if (range.value === 'custom') return;
      state.from = 0;
      state.to = 0;
      state.since = parseInt(range.value, 10);
      writeHash();
      refresh();
    });
    $('host').addEventListener('change', (e) => {
      state.host = e.target.value;
      writeHash();
      refresh();
    });
    $('live').addEventListener('change', (e) => {
      state.live = e.target.checked;
      if (state.live) refresh();
      else {
        clearTimeout(timer);
        timer = null;
        showStatus([]);
      }
    });
    const tbody = $('top-families').tBodies[0];
    tbody.addEventListener('click', (e) => {
      const tr = e.target.closest('tr[data-id]');
      if (tr) selectFamily(tr.dataset.id);
    });
    tbody.addEventListener('keydown', (e) => {
      const tr = e.target.closest('tr[data-id]');
      if (tr && (e.key === 'Enter' || e.key === ' ')) {
        e.preventDefault();
        selectFamily(tr.dataset.id);
      }
    });
    $('family-close').addEventListener('click', () => selectFamily(''));
    window.addEventListener('hashchange', () => {
      const before = state.family;
      readHash();
      range.value = state.from ? 'custom' : String(state.since);
      if (state.family !== before) {
        const id = state.family;
        state.family = before;
        selectFamily(id);
      } else {
        refresh();
      }
    });
    refresh();
  }

  // Both scripts are deferred: the document is parsed when this runs.
  if (typeof Chart === 'undefined') {
    $('status').textContent = 'the charting library did not load';
    $('status').className = 'status error';
    return;
  }
  try {
    start();
  } catch (e) {
    $('status').textContent = 'page: ' + e.message;
    $('status').className = 'status error';
  }
})();
