// The station view's pages. Every value from the server is put into the
// page as text (textContent, attributes), never as markup.
'use strict';
(function () {
  const WORD = { PASS: 'PASS', FAIL: 'FAIL', RUNNING: 'RUNNING', ABANDONED: 'ABANDONED', NONE: '\u2014' };

  function meta(name) {
    const m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute('content') : '';
  }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function pct(f) { return f === null || f === undefined ? '\u2014' : (f * 100).toFixed(1) + ' %'; }
  async function getJSON(url) {
    const r = await fetch(url, { cache: 'no-store' });
    if (!r.ok) throw new Error(url + ': ' + r.status);
    return r.json();
  }
  function setVerdict(v, state) {
    const s = WORD[state] ? state : 'NONE';
    v.dataset.verdict = s;
    v.textContent = WORD[s];
  }

  // Steps: one li per step, its state as a word and an attribute.
  function stepItem(name, state) {
    const li = el('li', 'step');
    li.dataset.step = name;
    li.dataset.state = state;
    li.appendChild(el('span', 'state', state));
    li.appendChild(el('span', 'name', name));
    return li;
  }
  function setStepState(li, state) {
    li.dataset.state = state;
    li.querySelector('.state').textContent = state;
  }
  function renderSteps(ol, steps, running) {
    ol.textContent = '';
    for (const s of steps) ol.appendChild(stepItem(s.name, s.state));
    if (running) ol.appendChild(stepItem(running, 'RUNNING'));
  }
  function openItem(ol) {
    const last = ol.lastElementChild;
    return last && last.dataset.state === 'RUNNING' ? last : null;
  }
  // A line event: the steps it closed, then the step left open.
  function applyLine(ol, ev) {
    for (const c of ev.closed || []) {
      const open = openItem(ol);
      if (open && open.dataset.step === c.step) setStepState(open, c.state);
      else {
        if (open) open.remove();
        ol.appendChild(stepItem(c.step, c.state));
      }
    }
    const open = openItem(ol);
    if (ev.running_step) {
      if (!open || open.dataset.step !== ev.running_step) {
        if (open) open.remove();
        ol.appendChild(stepItem(ev.running_step, 'RUNNING'));
      }
    } else if (open) open.remove();
    ol.scrollTop = ol.scrollHeight;
  }

  function liveFeed(handlers) {
    const live = document.getElementById('live');
    const es = new EventSource('/events');
    es.onopen = () => { if (live) { live.dataset.live = 'on'; live.textContent = 'live'; } if (handlers.open) handlers.open(); };
    es.onerror = () => { if (live) { live.dataset.live = 'off'; live.textContent = 'offline'; } };
    for (const name of ['run-started', 'line', 'run-ended'])
      es.addEventListener(name, (e) => { try { handlers[name](JSON.parse(e.data)); } catch (err) { console.error(err); } });
    return es;
  }

  // ---- the line ----
  const stations = new Map();  // name -> { section, parts, runId, seq }

  function stationSection(name) {
    let s = stations.get(name);
    if (s) return s;
    const section = el('section', 'station');
    section.dataset.station = name;
    section.appendChild(el('h2', 'station-name', name));
    const verdict = el('p', 'verdict');
    setVerdict(verdict, 'NONE');
    const serial = el('p', 'serial');
    const today = el('p', 'today');
    const link = el('a', 'run-link', 'last run');
    link.hidden = true;
    const steps = el('ol', 'steps');
    section.append(verdict, serial, today, steps, link);
    const token = meta('start-token');
    if (token && name === meta('own-station')) {
      const b = el('button', null, 'Start');
      b.id = 'start';
      b.type = 'button';
      b.addEventListener('click', async () => {
        b.disabled = true;
        try {
          const r = await fetch('/api/runs', { method: 'POST', headers: { 'X-Start-Token': token } });
          if (!r.ok) alert('Start refused: ' + (await r.text()));
        } finally { setTimeout(() => { b.disabled = false; }, 2000); }
      });
      section.appendChild(b);
    }
    const list = document.getElementById('stations');
    const after = [...list.children].find((c) => c.dataset.station > name);
    list.insertBefore(section, after || null);
    s = { section, verdict, serial, today, link, steps, runId: null, seq: -1 };
    stations.set(name, s);
    return s;
  }

  function showRun(s, run) {
    s.runId = run.run_id;
    s.seq = run.lines ? run.lines.length - 1 : -1;
    setVerdict(s.verdict, run.state);
    s.serial.textContent = run.serial_number === null ? '(no serial number)' : run.serial_number;
    s.link.href = '/runs/' + encodeURIComponent(run.run_id);
    s.link.hidden = false;
    if (run.steps) renderSteps(s.steps, run.steps, run.running_step);
  }

  async function loadRun(s, id) {
    showRun(s, await getJSON('/api/runs/' + encodeURIComponent(id)));
  }

  async function loadStations() {
    const list = await getJSON('/api/stations');
    for (const st of list) {
      const s = stationSection(st.station);
      s.today.textContent = st.today.runs + (st.today.runs === 1 ? ' run' : ' runs') + ' \u00b7 first-pass yield ' + pct(st.today.first_pass_yield);
      if (st.last_run && st.last_run.run_id !== s.runId) await loadRun(s, st.last_run.run_id);
      else if (st.last_run) setVerdict(s.verdict, st.last_run.state);
    }
  }

  function day(d) { return d.toISOString().slice(0, 10); }
  let chartTimer = null;
  async function loadCharts() {
    if (typeof Chart === 'undefined') return;
    const since = day(new Date(Date.now() - 13 * 86400000));
    const y = await getJSON('/api/yield?since=' + since);
    const days = [];
    for (let i = 13; i >= 0; --i) days.push(day(new Date(Date.now() - i * 86400000)));
    const byDay = new Map(y.by_day.map((d) => [d.day, d]));
    const fp = days.map((d) => byDay.has(d) && byDay.get(d).first_pass_yield !== null ? +(byDay.get(d).first_pass_yield * 100).toFixed(1) : null);
    const fin = days.map((d) => byDay.has(d) && byDay.get(d).final_yield !== null ? +(byDay.get(d).final_yield * 100).toFixed(1) : null);
    const steps = y.failing_steps.slice(0, 12);
    const total = y.failing_steps.reduce((a, s) => a + s.count, 0);
    let run = 0;
    const cum = steps.map((s) => { run += s.count; return total ? +(100 * run / total).toFixed(1) : 0; });
    const charts = window.stationCharts || (window.stationCharts = {});
    const pctTick = { callback: (v) => v + ' %' };
    if (!charts.yield) {
      charts.yield = new Chart(document.getElementById('yield-chart'), {
        type: 'line',
        data: { labels: days, datasets: [
          { label: 'First-pass yield (%)', data: fp, borderColor: '#0b57d0', backgroundColor: '#0b57d0', spanGaps: true },
          { label: 'Final yield (%)', data: fin, borderColor: '#1b7f3a', backgroundColor: '#1b7f3a', borderDash: [6, 4], spanGaps: true }] },
        options: { animation: false, maintainAspectRatio: false, scales: { y: { min: 0, max: 100, ticks: pctTick } } },
      });
    } else {
      charts.yield.data.labels = days;
      charts.yield.data.datasets[0].data = fp;
      charts.yield.data.datasets[1].data = fin;
      charts.yield.update();
    }
    const labels = steps.map((s) => s.name);
    const counts = steps.map((s) => s.count);
    if (!charts.pareto) {
      charts.pareto = new Chart(document.getElementById('pareto-chart'), {
        type: 'bar',
        data: { labels, datasets: [
          { type: 'bar', label: 'Failed runs', data: counts, backgroundColor: '#b3261e', yAxisID: 'y' },
          { type: 'line', label: 'Cumulative (%)', data: cum, borderColor: '#333', backgroundColor: '#333', yAxisID: 'p' }] },
        options: { animation: false, maintainAspectRatio: false,
                   scales: { y: { beginAtZero: true, ticks: { precision: 0 } }, p: { position: 'right', min: 0, max: 100, ticks: pctTick, grid: { drawOnChartArea: false } } } },
      });
    } else {
      charts.pareto.data.labels = labels;
      charts.pareto.data.datasets[0].data = counts;
      charts.pareto.data.datasets[1].data = cum;
      charts.pareto.update();
    }
  }
  function chartsSoon() {
    clearTimeout(chartTimer);
    chartTimer = setTimeout(() => loadCharts().catch(console.error), 500);
  }

  function linePage() {
    document.getElementById('unit-search').addEventListener('submit', (e) => {
      e.preventDefault();
      const serial = e.target.elements.serial.value.trim();
      if (serial) location.href = '/units/' + encodeURIComponent(serial);
    });
    liveFeed({
      open: () => { loadStations().catch(console.error); },
      'run-started': (ev) => {
        const s = stationSection(ev.station);
        s.runId = ev.run_id;
        s.seq = -1;
        setVerdict(s.verdict, 'RUNNING');
        s.serial.textContent = ev.serial_number === null ? '(no serial number)' : ev.serial_number;
        s.link.href = '/runs/' + encodeURIComponent(ev.run_id);
        s.link.hidden = false;
        s.steps.textContent = '';
      },
      line: (ev) => {
        const s = stationSection(ev.station);
        if (ev.run_id !== s.runId || ev.seq !== s.seq + 1) {
          if (ev.seq > s.seq || ev.run_id !== s.runId) loadRun(s, ev.run_id).catch(console.error);
          return;
        }
        s.seq = ev.seq;
        if (s.verdict.dataset.verdict !== 'RUNNING') setVerdict(s.verdict, 'RUNNING');
        applyLine(s.steps, ev);
      },
      'run-ended': (ev) => {
        const s = stationSection(ev.station);
        if (ev.run_id !== s.runId) return;
        if (ev.state === 'ABANDONED') setVerdict(s.verdict, 'ABANDONED');
        else loadRun(s, ev.run_id).catch(console.error);
        loadStations().catch(console.error);
        chartsSoon();
      },
    });
    loadStations().catch(console.error);
    loadCharts().catch(console.error);
  }

  // ---- one unit ----
  async function unitPage() {
    const serial = decodeURIComponent(location.pathname.slice('/units/'.length));
    document.getElementById('unit-serial').textContent = serial;
    document.title = 'Unit ' + serial;
    const h = await getJSON('/api/units/' + encodeURIComponent(serial));
    const body = document.querySelector('#unit-runs tbody');
    for (const r of h.runs) {
      const tr = el('tr');
      tr.dataset.runId = r.run_id;
      const verdict = r.verdict === null ? 'RUNNING' : r.verdict.toUpperCase();
      tr.appendChild(el('td', null, r.start));
      tr.appendChild(el('td', null, r.station));
      tr.appendChild(el('td', 'v-' + verdict, verdict));
      tr.appendChild(el('td', null, r.status));
      tr.appendChild(el('td', null, r.steps.map((s) => s.name + ' (' + s.verdict.toUpperCase() + ')').join(', ')));
      const td = el('td');
      const a = el('a', null, 'steps and lines');
      a.href = '/runs/' + encodeURIComponent(r.run_id);
      td.appendChild(a);
      tr.appendChild(td);
      body.appendChild(tr);
    }
  }

  // ---- one run ----
  async function runPage() {
    const id = decodeURIComponent(location.pathname.slice('/runs/'.length));
    const root = document.querySelector('.run');
    const pre = root.querySelector('.raw-lines');
    const ol = root.querySelector('.steps');
    let seq = -1;
    async function load() {
      const r = await getJSON('/api/runs/' + encodeURIComponent(id));
      setVerdict(root.querySelector('.verdict'), r.state);
      root.querySelector('.serial').textContent = r.serial_number === null ? '(none)' : r.serial_number;
      root.querySelector('.station-name').textContent = r.station;
      root.querySelector('.start').textContent = r.start;
      root.querySelector('.status').textContent = r.status;
      renderSteps(ol, r.steps, r.running_step);
      pre.textContent = r.lines.map((l) => l.raw).join('\n');
      seq = r.lines.length - 1;
    }
    liveFeed({
      'run-started': () => {},
      line: (ev) => {
        if (ev.run_id !== id) return;
        if (ev.seq !== seq + 1) { if (ev.seq > seq) load().catch(console.error); return; }
        seq = ev.seq;
        pre.textContent += (pre.textContent ? '\n' : '') + ev.raw;
        applyLine(ol, ev);
      },
      'run-ended': (ev) => { if (ev.run_id === id) load().catch(console.error); },
    });
    await load();
  }

  const page = document.body.dataset.page;
  const run = page === 'line' ? linePage : page === 'unit' ? unitPage : page === 'run' ? runPage : null;
  if (run) Promise.resolve(run()).catch(console.error);
})();
