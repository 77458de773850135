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
    run = { state: r.state, start: r.start, end: r.end, lastMs: v.lastLineMs(r) };
    v.setName(serial, v.serialText(r));
    showState();
    showStep(r.state === 'RUNNING' ? r.running_step : '');
  }
  const f = v.runFollower({
    show: showRun,
    line: (ev) => {
      if (run) {
        run.lastMs = Date.parse(run.start) + 1000 * ev.at_s;
        if (run.state !== 'RUNNING') { run.state = 'RUNNING'; showState(); }
      }
      showStep(ev.running_step);
    },
  });
  async function loadRun(id) {
    const r = await v.getJSON('/api/runs/' + encodeURIComponent(id));
    f.shown(r);
    showRun(r);
  }

  async function reload() {
    const list = v.stationList(await v.getJSON('/api/stations'));
    const st = list.find((s) => s.station === name);
    if (st && st.last_run) await loadRun(st.last_run.run_id);
    else {
      f.started(null);
      run = null;
      v.setName(serial, '');
      showState();
    }
  }

  v.liveFeed({
    reload,
    'run-started': (ev) => {
      if (ev.station !== name) return;
      f.started(ev.run_id);
      run = { state: 'RUNNING', start: ev.start, end: null, lastMs: Date.parse(ev.start) };
      v.setName(serial, v.serialText(ev));
      showState();
      if (start) start.error.hidden = true;
    },
    line: (ev) => { if (ev.station === name) f.line(ev); },
    'run-ended': (ev) => {
      if (ev.station !== name || ev.run_id !== f.runId) return;
      if (ev.state === 'ABANDONED' && run) { run.state = 'ABANDONED'; showState(); }
      else f.read(ev.run_id, 0, true);
    },
    'start-failed': (ev) => { if (ev.station === name && start) start.showError('Start failed: ' + ev.reason); },
  });
})();
