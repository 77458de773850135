// The station screen: one station on a whole screen, for the monitor above
// it. The verdict as large as the screen allows, the serial number, the
// step running now, the verdict's age, and Start (Enter or Space) where
// this server may start runs. The shared parts are in station.js.
'use strict';
(function () {
  const v = window.stationView;
  if (!v || document.body.dataset.page !== 'screen') return;
  const name = decodeURIComponent(location.pathname.slice('/stations/'.length));
  const root = document.querySelector('main.screen');
  root.dataset.station = name;
  v.setName(document.querySelector('h1.station-name'), name);
  document.title = v.isolated(name);
  const verdict = root.querySelector('.verdict');
  const age = root.querySelector('.age');
  const serial = root.querySelector('.serial');
  const step = root.querySelector('.step-name');
  const running = root.querySelector('.running');
  const start = v.startControl(name, true);
  if (start) root.querySelector('.controls').append(start.button, start.hint, start.error);

  let runId = null;
  let seq = -1;
  let run = null;

  function showStep(text) {
    v.setName(step, text || '');
    running.hidden = !text;
  }
  function showState() {
    const state = run ? run.state : 'NONE';
    v.setVerdict(verdict, state);
    root.dataset.verdict = verdict.dataset.verdict;
    if (run) v.verdictAge(age, run);
    else v.setName(age, 'no run stored yet');
    if (start) start.block(state === 'RUNNING');
    if (state !== 'RUNNING') showStep('');
  }
  function showRun(r) {
    runId = r.run_id;
    seq = r.lines ? r.lines.length - 1 : -1;
    run = { state: r.state, start: r.start, end: r.end, lastMs: v.lastLineMs(r) };
    v.setName(serial, v.serialText(r));
    showState();
    showStep(r.state === 'RUNNING' ? r.running_step : '');
  }
  async function loadRun(id) { showRun(await v.getJSON('/api/runs/' + encodeURIComponent(id))); }

  // The run read again: one read at a time (what is asked meanwhile makes
  // one more), tried again until it succeeds or another run is shown.
  let pending = null, again = false;
  function refreshRun(id) {
    if (pending === id) { again = true; return; }
    pending = id;
    again = false;
    const attempt = (wait, backoff) => setTimeout(async () => {
      if (pending !== id) return;
      try {
        const r = await v.getJSON('/api/runs/' + encodeURIComponent(id));
        if (pending !== id || id !== runId) return;
        showRun(r);
      } catch (err) {
        console.error(err);
        if (pending === id) attempt(backoff, Math.min(backoff * 2, 5000));
        return;
      }
      if (again) { again = false; attempt(0, 500); return; }
      pending = null;
    }, wait);
    attempt(0, 500);
  }

  async function reload() {
    const list = v.stationList(await v.getJSON('/api/stations'));
    const st = list.find((s) => s.station === name);
    if (st && st.last_run) await loadRun(st.last_run.run_id);
    else {
      runId = null;
      run = null;
      v.setName(serial, '');
      showState();
    }
  }

  v.liveFeed({
    reload,
    'run-started': (ev) => {
      if (ev.station !== name) return;
      runId = ev.run_id;
      seq = -1;
      run = { state: 'RUNNING', start: ev.start, end: null, lastMs: Date.parse(ev.start) };
      v.setName(serial, v.serialText(ev));
      showState();
      if (start) start.error.hidden = true;
    },
    line: (ev) => {
      if (ev.station !== name) return;
      if (ev.run_id !== runId || ev.seq !== seq + 1) {
        if (ev.run_id !== runId) { runId = ev.run_id; seq = -1; }
        if (ev.seq > seq) refreshRun(ev.run_id);
        return;
      }
      seq = ev.seq;
      if (run) {
        run.lastMs = Date.parse(run.start) + 1000 * ev.at_s;
        if (run.state !== 'RUNNING') { run.state = 'RUNNING'; showState(); }
      }
      showStep(ev.running_step);
    },
    'run-ended': (ev) => {
      if (ev.station !== name || ev.run_id !== runId) return;
      if (ev.state === 'ABANDONED' && run) { run.state = 'ABANDONED'; showState(); }
      else refreshRun(ev.run_id);
    },
    'start-failed': (ev) => { if (ev.station === name && start) start.showError('Start failed: ' + ev.reason); },
  });
})();
