// The station view's pages. Every value from the server is put into the
// page as text (textContent, attributes), never as markup; every name is
// isolated for text direction (dir="auto"), so that a right-to-left
// override inside it does not turn what follows around.
//
// What a page shows is true or says it is not known: on every (re)connect
// of the event stream it first loads the current state, then applies the
// events that came meanwhile; the live mark says "reconnecting" while the
// stream is down, "stale" when nothing (not even a heartbeat) came for
// 20 s, and "database unavailable" when the server says so.
'use strict';
(function () {
  const WORD = { PASS: 'PASS', FAIL: 'FAIL', RUNNING: 'RUNNING', ABANDONED: 'ABANDONED', NONE: '\u2014' };
  const STALE_MS = 20000;        // nothing heard for this long: "stale"
  const SILENT_RECONNECT_MS = 45000;  // and for this long: a new stream
  const BACKOFF_FIRST_MS = 500;
  const BACKOFF_MAX_MS = 5000;   // retries never wait longer than this
  const HELD_MAX = 4096;         // lines kept while a run is read
  const RELOAD_RETRY_MS = 3000;  // a state load that failed is tried again
  const QUEUE_MAX = 10000;       // events held while the state loads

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
  // A name (serial number, station, step) as text: isolated for direction,
  // the whole of it on hover where the style cuts it.
  function setName(e, text) {
    const t = text === null || text === undefined ? '' : String(text);
    e.textContent = t;
    e.dir = 'auto';
    e.title = t;
    return e;
  }
  function nameEl(tag, cls, text) { return setName(el(tag, cls), text); }
  // For document.title, which has no elements: first-strong isolate marks.
  function isolated(text) { return '\u2068' + String(text) + '\u2069'; }
  function pct(f) { return f === null || f === undefined ? '\u2014' : (f * 100).toFixed(1) + '\u00a0%'; }

  // ---- the server's clock ----
  // Ages are worked out on serve's clock, not the browser's: offset is
  // serve's time minus the browser's, taken from /api/stations and from
  // every heartbeat.
  let clockOffset = 0;
  function serverNow() { return Date.now() + clockOffset; }
  function takeServerTime(ms) { if (typeof ms === 'number' && isFinite(ms)) clockOffset = ms - Date.now(); }

  function ago(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    if (s < 60) return s + ' s ago';
    const m = Math.floor(s / 60);
    if (m < 60) return m + ' min ago';
    const h = Math.floor(m / 60);
    if (h < 48) return h + ' h ' + (m % 60) + ' min ago';
    return Math.floor(h / 24) + ' days ago';
  }
  // An age element: data-at (epoch ms on serve's clock) and data-prefix;
  // every age on the page is brought up to date each second.
  function setAge(e, atMs, prefix) {
    if (atMs === null || atMs === undefined || !isFinite(atMs)) {
      delete e.dataset.at;
      e.textContent = '';
      e.title = '';
      return;
    }
    e.dataset.at = String(atMs);
    e.dataset.prefix = prefix || '';
    e.title = new Date(atMs).toISOString().replace('T', ' ').slice(0, 19) + ' UTC';
    refreshAge(e);
  }
  function refreshAge(e) {
    if (!e.dataset.at) return;
    e.textContent = (e.dataset.prefix ? e.dataset.prefix + ' ' : '') + ago(serverNow() - Number(e.dataset.at));
  }
  setInterval(() => { for (const e of document.querySelectorAll('[data-at]')) refreshAge(e); }, 1000);

  // The age of what a verdict says: when the run ended; when a running one
  // started; when an abandoned one last sent a line.
  function verdictAge(e, run) {
    const t = (iso) => (iso ? Date.parse(iso) : NaN);
    if (run.state === 'PASS' || run.state === 'FAIL') setAge(e, t(run.end), run.end ? '' : 'ended');
    else if (run.state === 'RUNNING') setAge(e, t(run.start), 'started');
    else if (run.state === 'ABANDONED') setAge(e, isFinite(run.lastMs) ? run.lastMs : t(run.start),
      isFinite(run.lastMs) ? 'last line' : 'started');
    else setAge(e, null);
  }
  function lastLineMs(run) {
    const start = Date.parse(run.start);
    const lines = run.lines || [];
    return lines.length ? start + 1000 * lines[lines.length - 1].at_s : start;
  }

  class HttpError extends Error {
    constructor(url, status, body) {
      super(url + ': ' + status + (body && body.reason ? ' ' + body.reason : ''));
      this.status = status;
      this.body = body || {};
    }
  }
  async function getJSON(url) {
    const r = await fetch(url, { cache: 'no-store' });
    if (!r.ok) {
      let body = null;
      try { body = await r.json(); } catch (e) { body = null; }
      throw new HttpError(url, r.status, body);
    }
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
    li.appendChild(nameEl('span', 'name', name));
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
    scrollToEnd(ol);
  }
  // The lists that show their newest step, scrolled once a frame: reading
  // a list's height on every line would lay the page out on every line.
  const toScroll = new Set();
  function scrollToEnd(ol) {
    if (toScroll.size === 0) {
      requestAnimationFrame(() => {
        for (const o of toScroll) o.scrollTop = o.scrollHeight;
        toScroll.clear();
      });
    }
    toScroll.add(ol);
  }

  // ---- the live mark and the event stream ----
  const MARK = {
    connecting: 'connecting', live: 'live', reconnecting: 'reconnecting', stale: 'stale',
    database: 'database unavailable', loading: 'loading',
  };
  const feed = { state: 'connecting', reason: '' };
  // Called on every event: the page is written only when the mark changes
  // (each write makes the browser look at the page's style again).
  function showMark(state, reason) {
    feed.state = state;
    feed.reason = reason || '';
    const live = document.getElementById('live');
    if (live && (live.dataset.live !== state || live.title !== feed.reason)) {
      live.dataset.live = state;
      live.textContent = MARK[state];
      live.title = feed.reason;
    }
    // What the page shows is dimmed while it may not be true.
    if (document.body.dataset.feed !== state) document.body.dataset.feed = state;
  }

  // Keeps one event stream open for as long as the page is, whatever
  // happens to it. handlers.reload() loads the current state (a promise);
  // handlers[event name](data) applies one event once the state is loaded.
  function liveFeed(handlers) {
    let es = null;
    let generation = 0;
    let connected = false;
    let loaded = false;
    let loadingGen = 0;  // the stream whose state is being loaded
    let lost = false;    // a stream was lost (or refused) before
    let queue = [];
    let backoff = BACKOFF_FIRST_MS;
    let lastHeard = Date.now();
    let dbDown = false;
    let retryTimer = null;

    function mark() {
      if (!connected) showMark(lost ? 'reconnecting' : 'connecting');
      else if (dbDown) showMark('database', feed.reason);
      else if (Date.now() - lastHeard > STALE_MS) showMark('stale');
      else if (!loaded) showMark('loading');
      else showMark('live');
    }
    function setDatabase(available, reason) {
      const was = dbDown;
      dbDown = !available;
      feed.reason = reason || '';
      if (was && !dbDown) reload();
      mark();
    }
    function apply(name, data) {
      try { if (handlers[name]) handlers[name](data); } catch (err) { console.error(err); }
    }
    // Loads the state for the current stream; a load begun for a stream
    // since lost counts for nothing.
    async function reload() {
      const gen = generation;
      if (loadingGen === gen) return;
      loadingGen = gen;
      clearTimeout(retryTimer);
      mark();
      try {
        await handlers.reload();
        if (gen !== generation) return;
        loaded = true;
        dbDown = false;
      } catch (err) {
        if (gen !== generation) return;
        if (err instanceof HttpError && err.status === 503 && err.body && err.body.error === 'database unavailable') {
          dbDown = true;
          feed.reason = err.body.reason || '';
        }
        console.error(err);
        retryTimer = setTimeout(reload, RELOAD_RETRY_MS);
      } finally {
        if (loadingGen === gen) loadingGen = 0;
        if (gen === generation) {
          const held = queue;
          queue = [];
          if (loaded) for (const [name, data] of held) apply(name, data);
        }
        mark();
      }
    }
    function heard() { lastHeard = Date.now(); }
    function retry() {
      lost = true;
      if (es) es.close();
      es = null;
      connected = false;
      clearTimeout(retryTimer);
      mark();
      const wait = backoff;
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
      setTimeout(connect, wait);
    }
    function connect() {
      const gen = ++generation;
      queue = [];
      loaded = false;
      const source = new EventSource('/events');
      es = source;
      source.onopen = () => {
        if (gen !== generation) return;
        connected = true;
        backoff = BACKOFF_FIRST_MS;
        heard();
        reload();
      };
      // Any error (a refusal, a restart, a dropped network): this stream
      // is given up and a new one made, for ever.
      source.onerror = () => { if (gen === generation) retry(); };
      const on = (name, fn) => source.addEventListener(name, (e) => {
        if (gen !== generation) return;
        heard();
        let data;
        try { data = JSON.parse(e.data); } catch (err) { console.error(err); return; }
        fn(data);
        mark();
      });
      on('heartbeat', (d) => takeServerTime(d.now_ms));
      on('database', (d) => setDatabase(d.available === true, d.reason));
      for (const name of ['run-started', 'line', 'run-ended', 'start-failed'])
        on(name, (d) => {
          if (loaded && loadingGen !== gen) apply(name, d);
          // Held until the state is loaded; past the bound, the load alone
          // tells (it reads what they would have said).
          else if (queue.length < QUEUE_MAX) queue.push([name, d]);
        });
    }
    setInterval(() => {
      if (connected && Date.now() - lastHeard > SILENT_RECONNECT_MS) retry();
      else mark();
    }, 1000);
    // What is stored shows at once, also while the stream cannot be had.
    Promise.resolve().then(handlers.reload).catch(console.error);
    connect();
    return { reload };
  }

  // The answer to a refused start, as one line.
  async function refusal(r) {
    const text = await r.text().catch(() => '');
    try {
      const j = JSON.parse(text);
      if (j && (j.reason || j.error)) return String(j.reason || j.error);
    } catch (e) { /* plain text */ }
    return text.trim() || 'refused (' + r.status + ')';
  }
  // Start for the own station: a button, its error line, Enter or Space
  // on the whole page when keys is set. Null when this page may not start.
  function startControl(station, keys) {
    const token = meta('start-token');
    if (!token || station !== meta('own-station')) return null;
    const button = el('button', 'start', 'Start');
    button.id = 'start';
    button.type = 'button';
    const error = el('p', 'start-error');
    error.setAttribute('role', 'alert');
    error.hidden = true;
    let busy = false;
    let blocked = false;
    async function press() {
      if (busy || blocked) return;
      busy = true;
      button.disabled = true;
      error.hidden = true;
      try {
        const r = await fetch('/api/runs', { method: 'POST', headers: { 'X-Start-Token': token } });
        if (!r.ok) showError('Start refused: ' + (await refusal(r)));
      } catch (e) {
        showError('Start not sent: ' + e.message);
      } finally {
        setTimeout(() => { busy = false; button.disabled = blocked; }, 2000);
      }
    }
    function showError(text) {
      setName(error, text);
      error.hidden = false;
    }
    button.addEventListener('click', press);
    let hint = null;
    if (keys) {
      hint = el('p', 'start-hint', 'Enter or Space');
      document.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        if (e.altKey || e.ctrlKey || e.metaKey || e.repeat) return;
        const t = e.target;
        if (t && t !== button && t !== document.body && t.matches && t.matches('a, input, textarea, select, button')) return;
        e.preventDefault();
        press();
      });
    }
    // While a run is going, Start waits.
    function block(on) {
      blocked = on;
      if (!busy) button.disabled = on;
    }
    return { button, hint, error, showError, press, block };
  }

  // ---- the line ----
  const stations = new Map();  // name -> { section, parts, run, seq }

  function stationSection(name) {
    let s = stations.get(name);
    if (s) return s;
    const section = el('section', 'station');
    section.dataset.station = name;
    section.appendChild(nameEl('h2', 'station-name', name));
    const verdict = el('p', 'verdict');
    setVerdict(verdict, 'NONE');
    const age = el('p', 'age');
    const serial = el('p', 'serial');
    const today = el('p', 'today');
    const link = el('a', 'run-link', 'last run');
    link.hidden = true;
    const screen = el('a', 'screen-link', 'screen');
    screen.href = '/stations/' + encodeURIComponent(name);
    const steps = el('ol', 'steps');
    const links = el('p', 'links');
    links.append(link, ' ', screen);
    section.append(verdict, age, serial, today, steps, links);
    const start = startControl(name, false);
    if (start) section.append(start.button, start.error);
    const list = document.getElementById('stations');
    const after = [...list.children].find((c) => c.dataset.station > name);
    list.insertBefore(section, after || null);
    s = { section, verdict, age, serial, today, link, steps, start, run: null };
    s.f = runFollower({ show: (run) => showRun(s, run), line: (ev) => lineInOrder(s, ev) });
    stations.set(name, s);
    return s;
  }

  // A serial number as a link to its unit's page (any byte of it, a line
  // break too, goes into the address encoded).
  function setSerial(e, serial, none) {
    e.textContent = '';
    e.removeAttribute('title');
    if (serial === null || serial === undefined) {
      e.textContent = none;
      return;
    }
    const a = nameEl('a', 'unit-link', serial);
    a.href = '/units/' + encodeURIComponent(serial);
    e.appendChild(a);
  }

  function serialText(run) { return run.serial_number === null || run.serial_number === undefined ? '(no serial number)' : run.serial_number; }

  function showRun(s, run) {
    s.run = { state: run.state, start: run.start, end: run.end, lastMs: lastLineMs(run) };
    setVerdict(s.verdict, run.state);
    verdictAge(s.age, s.run);
    setSerial(s.serial, run.serial_number, '(no serial number)');
    s.link.href = '/runs/' + encodeURIComponent(run.run_id);
    s.link.hidden = false;
    // An abandoned run's open step is not running any more.
    if (run.steps) renderSteps(s.steps, run.steps, run.state === 'RUNNING' ? run.running_step : null);
  }

  async function loadRun(s, id) {
    const run = await getJSON('/api/runs/' + encodeURIComponent(id));
    s.f.shown(run);
    showRun(s, run);
  }

  // A jitter, so that many pages told one thing at once do not all ask at
  // the same moment.
  function jitter(ms) { return Math.floor(Math.random() * ms); }

  // Follows the lines of the run a view shows. A line next in order is
  // applied; a gap, or a run whose start was missed, makes a read of the
  // run: one at a time, tried again until it succeeds or another run is
  // followed. The lines heard while a read is out are held (at most
  // HELD_MAX) and applied after it, so that the run is read again only
  // when a line is still missing, or when it ended during the read.
  // view.show(run): shows a run read whole; view.line(ev): applies the
  // next line.
  function runFollower(view) {
    const f = { runId: null, seq: -1, pending: null, reread: false, held: [] };
    // A run started: followed from its first line.
    f.started = (id) => { f.runId = id; f.seq = -1; f.held = []; };
    // A run read whole (by the view itself, or by f.read).
    f.shown = (run) => {
      if (run.run_id !== f.runId) f.held = [];
      f.runId = run.run_id;
      f.seq = run.lines ? run.lines.length - 1 : -1;
    };
    const next = (ev) => { f.seq = ev.seq; view.line(ev); };
    f.line = (ev) => {
      if (ev.run_id !== f.runId) f.started(ev.run_id);
      if (ev.seq <= f.seq) return;
      if (f.pending === ev.run_id) {
        if (f.held.length < HELD_MAX) f.held.push(ev);
        else f.reread = true;
        return;
      }
      if (ev.seq === f.seq + 1) { next(ev); return; }
      f.held = [ev];
      f.read(ev.run_id);
    };
    // again: read once more after a read under way (the run ended meanwhile).
    f.read = (id, delayMs, again) => {
      if (f.pending === id) { f.reread = f.reread || !!again; return; }
      f.pending = id;
      f.reread = false;
      const attempt = (wait, backoff) => setTimeout(async () => {
        if (f.pending !== id) return;
        if (id !== f.runId) { f.pending = null; return; }
        let run;
        try {
          run = await getJSON('/api/runs/' + encodeURIComponent(id));
        } catch (err) {
          console.error(err);
          if (f.pending === id) attempt(backoff + jitter(500), Math.min(backoff * 2, BACKOFF_MAX_MS));
          return;
        }
        if (f.pending !== id) return;
        if (id !== f.runId) { f.pending = null; return; }
        f.shown(run);
        view.show(run);
        const held = f.held.sort((a, b) => a.seq - b.seq);
        f.held = [];
        let missing = false;
        for (const ev of held) {
          if (ev.seq <= f.seq) continue;
          if (ev.seq !== f.seq + 1) { missing = true; break; }
          next(ev);
        }
        if (missing || f.reread) {
          f.reread = false;
          attempt(0, BACKOFF_FIRST_MS);
          return;
        }
        f.pending = null;
      }, wait);
      attempt(delayMs || 0, BACKOFF_FIRST_MS);
    };
    return f;
  }

  // The stations' list and today's figures again, one read at a time,
  // tried again until it succeeds.
  let stationsPending = false, stationsAgain = false;
  function refreshStations(delayMs) {
    if (stationsPending) { stationsAgain = true; return; }
    stationsPending = true;
    stationsAgain = false;
    const attempt = (wait, backoff) => setTimeout(async () => {
      try {
        await loadStations(false);
      } catch (err) {
        console.error(err);
        attempt(backoff + jitter(500), Math.min(backoff * 2, BACKOFF_MAX_MS));
        return;
      }
      if (stationsAgain) { stationsAgain = false; attempt(jitter(200), BACKOFF_FIRST_MS); return; }
      stationsPending = false;
    }, wait);
    attempt(delayMs || 0, BACKOFF_FIRST_MS);
  }

  // /api/stations: a list of stations, or an object with the list, serve's
  // clock and the database's state.
  function stationList(j) {
    if (Array.isArray(j)) return j;
    takeServerTime(j.now_ms);
    if (j.database && j.database.available === false)
      throw new HttpError('/api/stations', 503, { error: 'database unavailable', reason: j.database.reason });
    return Array.isArray(j.stations) ? j.stations : [];
  }

  // full: also each run shown as running is read again (a page that was
  // away may have missed its lines and its end).
  async function loadStations(full) {
    const list = stationList(await getJSON('/api/stations'));
    const loads = [];
    for (const st of list) {
      const s = stationSection(st.station);
      const t = st.today || {};
      s.today.textContent = 'today (UTC): ' + (t.runs || 0) + (t.runs === 1 ? ' run' : ' runs') +
        ' \u00b7 first-pass yield ' + pct(t.first_pass_yield);
      const last = st.last_run;
      if (!last) continue;
      const shown = s.run ? s.run.state : null;
      if (last.run_id !== s.f.runId || last.state !== shown || (full && shown === 'RUNNING')) loads.push(loadRun(s, last.run_id));
    }
    await Promise.all(loads);
  }

  function day(d) { return d.toISOString().slice(0, 10); }
  let chartTimer = null;
  async function loadCharts() {
    if (typeof Chart === 'undefined') return;
    const now = serverNow();
    const since = day(new Date(now - 13 * 86400000));
    const y = await getJSON('/api/yield?since=' + since);
    const days = [];
    for (let i = 13; i >= 0; --i) days.push(day(new Date(now - i * 86400000)));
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
    chartTimer = setTimeout(() => loadCharts().catch(console.error), 500 + jitter(1000));
  }

  // A station's next line: its step, its verdict while it runs.
  function lineInOrder(s, ev) {
    if (s.run && s.run.start) s.run.lastMs = Date.parse(s.run.start) + 1000 * ev.at_s;
    if (s.verdict.dataset.verdict !== 'RUNNING') {
      setVerdict(s.verdict, 'RUNNING');
      if (s.run) { s.run.state = 'RUNNING'; verdictAge(s.age, s.run); }
    }
    applyLine(s.steps, ev);
  }

  function linePage() {
    document.getElementById('unit-search').addEventListener('submit', (e) => {
      e.preventDefault();
      const serial = e.target.elements.serial.value.trim();
      if (serial) location.href = '/units/' + encodeURIComponent(serial);
    });
    liveFeed({
      reload: async () => {
        await loadStations(true);
        chartsSoon();
      },
      'run-started': (ev) => {
        const s = stationSection(ev.station);
        s.f.started(ev.run_id);
        s.run = { state: 'RUNNING', start: ev.start, end: null, lastMs: Date.parse(ev.start) };
        setVerdict(s.verdict, 'RUNNING');
        verdictAge(s.age, s.run);
        setSerial(s.serial, ev.serial_number, '(no serial number)');
        s.link.href = '/runs/' + encodeURIComponent(ev.run_id);
        s.link.hidden = false;
        s.steps.textContent = '';
        if (s.start) s.start.error.hidden = true;
      },
      line: (ev) => stationSection(ev.station).f.line(ev),
      'run-ended': (ev) => {
        const s = stationSection(ev.station);
        if (ev.run_id !== s.f.runId) return;
        if (ev.state === 'ABANDONED') {
          setVerdict(s.verdict, 'ABANDONED');
          const open = openItem(s.steps);
          if (open) open.remove();
          if (s.run) { s.run.state = 'ABANDONED'; verdictAge(s.age, s.run); }
        } else {
          // The verdict at once; its last steps and end from a read.
          if (WORD[ev.state]) {
            setVerdict(s.verdict, ev.state);
            if (s.run) { s.run.state = ev.state; verdictAge(s.age, s.run); }
          }
          s.f.read(ev.run_id, jitter(300), true);
        }
        refreshStations(jitter(500));
        chartsSoon();
      },
      'start-failed': (ev) => {
        const s = stations.get(ev.station);
        if (s && s.start) s.start.showError('Start failed: ' + ev.reason);
      },
    });
  }

  // ---- one unit ----
  function unitPage() {
    const serial = decodeURIComponent(location.pathname.slice('/units/'.length));
    setName(document.getElementById('unit-serial'), serial);
    document.title = 'Unit ' + isolated(serial);
    const body = document.querySelector('#unit-runs tbody');
    const heads = [...document.querySelectorAll('#unit-runs thead th')].map((th) => th.textContent);
    const ids = new Set();
    async function load() {
      const h = await getJSON('/api/units/' + encodeURIComponent(serial));
      body.textContent = '';
      ids.clear();
      for (const r of h.runs) {
        ids.add(r.run_id);
        const tr = el('tr');
        tr.dataset.runId = r.run_id;
        const verdict = r.verdict === null ? 'RUNNING' : r.verdict.toUpperCase();
        const vcell = el('td', 'v-' + verdict, verdict);
        const age = el('span', 'age');
        setAge(age, Date.parse(r.end || r.start), r.end ? '\u00b7' : '\u00b7 started');
        vcell.append(' ', age);
        const cells = [el('td', null, r.start), nameEl('td', 'name', r.station), vcell, el('td', null, r.status)];
        const failed = el('td', 'failed');
        r.steps.forEach((s, i) => {
          if (i) failed.append(', ');
          failed.append(nameEl('bdi', 'name', s.name), ' (' + s.verdict.toUpperCase() + ')');
        });
        cells.push(failed);
        const td = el('td');
        const a = el('a', null, 'steps and lines');
        a.href = '/runs/' + encodeURIComponent(r.run_id);
        td.appendChild(a);
        cells.push(td);
        // The column's name, for the narrow layout that folds the table.
        cells.forEach((c, i) => { c.dataset.label = heads[i] || ''; tr.appendChild(c); });
        body.appendChild(tr);
      }
    }
    const mine = (ev) => ev.serial_number === serial || ids.has(ev.run_id);
    let soon = null;
    const again = () => { clearTimeout(soon); soon = setTimeout(() => load().catch(console.error), 300); };
    liveFeed({
      reload: load,
      'run-started': (ev) => { if (mine(ev)) again(); },
      'run-ended': (ev) => { if (mine(ev)) again(); },
    });
  }

  // ---- one run ----
  function runPage() {
    const id = decodeURIComponent(location.pathname.slice('/runs/'.length));
    const root = document.querySelector('.run');
    const pre = root.querySelector('.raw-lines');
    const ol = root.querySelector('.steps');
    const verdict = root.querySelector('.verdict');
    const age = root.querySelector('.age');
    let shown = null;
    function show(r) {
      setVerdict(verdict, r.state);
      shown = { state: r.state, start: r.start, end: r.end, lastMs: lastLineMs(r) };
      if (age) verdictAge(age, shown);
      setSerial(root.querySelector('.serial'), r.serial_number, '(none)');
      setName(root.querySelector('.station-name'), r.station);
      root.querySelector('.start').textContent = r.start;
      root.querySelector('.status').textContent = r.status;
      renderSteps(ol, r.steps, r.state === 'RUNNING' ? r.running_step : null);
      pre.textContent = r.lines.map((l) => l.raw).join('\n');
    }
    const f = runFollower({
      show,
      line: (ev) => {
        if (shown && shown.start) shown.lastMs = Date.parse(shown.start) + 1000 * ev.at_s;
        pre.textContent += (pre.textContent ? '\n' : '') + ev.raw;
        applyLine(ol, ev);
      },
    });
    async function load() {
      const r = await getJSON('/api/runs/' + encodeURIComponent(id));
      f.shown(r);
      show(r);
    }
    liveFeed({
      reload: load,
      line: (ev) => { if (ev.run_id === id) f.line(ev); },
      'run-ended': (ev) => { if (ev.run_id === id) f.read(id, 0, true); },
    });
  }

  // What the station screen (screen.js) uses.
  window.stationView = {
    el, setName, isolated, getJSON, setVerdict, verdictAge, lastLineMs, stationList, liveFeed, startControl,
    serialText, runFollower,
  };

  const page = document.body.dataset.page;
  const run = page === 'line' ? linePage : page === 'unit' ? unitPage : page === 'run' ? runPage : null;
  if (run) Promise.resolve(run()).catch(console.error);
})();
