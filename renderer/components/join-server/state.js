// The join page's data: the directory's (catalogue, selection, live counts and details) and
// the join flow's, which the directory respects. Only data lives here; the page hands it to
// the parts that read or change it.
(function (root) {
  'use strict';

  function createState() {
    return {
      built: false,
      els: {},
      motion: null,

      // Directory.
      servers: [],
      directory: new Map(),
      selectedId: null,
      group: 'all',
      catalogReady: false,
      everReceived: false,
      loading: false,
      lastLoaded: 0,
      serverCards: new Map(),
      accountEpoch: 0,
      loadEpoch: 0,
      detailEpoch: 0,
      population: { timer: 0, lastAttempt: 0, running: false, request: null, requestEpoch: -1 },
      detailTimers: { pending: 0, next: 0 },
      shownDetailId: null,
      beammp: null,
      lastKnown: Object.create(null),  // id -> "host:port", for the copy failure sentence

      // Join flow; the directory stays still while a join is active.
      flow: {
        busy: false, current: null, missing: [], versionConflict: '', queued: false, downloadContinuation: null,
        directoryProbe: null, probeEpoch: -1, continueAfterLogin: false, account: null,
        waitProgress: { signature: '', at: 0 }, continuationEpoch: 0, attemptSeq: 0, phase: 'idle', attempt: null,
        pollTimer: 0, polling: false, probeTimer: 0, probePolling: false, contTimer: 0, contChecking: false,
        unlistenProgress: null, exporting: false, refreshed: false
      }
    };
  }

  (root.JoinServerParts = root.JoinServerParts || {}).createState = createState;
})(window);
