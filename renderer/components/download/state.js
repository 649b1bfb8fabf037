// The download page's data, plain and without functions: `state` (the table's, the queue's
// tasks and the statistics'; the page's public state), `els` (the page's elements, filled when
// the layout is built), `session` (the signed-in account and the list it was given) and `ui`
// (where the pointer and the context menu are). Each part is handed the pieces it needs.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

  parts.createData = function createData() {
    return {
      state: {
        contextReady: false,
        // List answers that came after an account change and were dropped.
        staleLists: 0,
        mods: [],
        sel: { series: null, kind: null, visibility: null },
        search: '',
        selected: new Set(),
        sortKey: null,
        sortDir: 1,
        sorts: [],
        sortAnchor: null,
        customOrder: [],
        localList: [],
        localOnly: [],
        tasks: [],
        taskSeq: 0,
        batch: { pending: 0, success: false, failed: false },
        authPaused: false,
        adaptive: { level: 0, fails: [], lastDownAt: 0 },
        traffic: { usedGB: 0, quotaGB: 50 },
        quotaWarned: false,
        samples: [],
        liveSpeed: 0,
        gaugeVal: 0,
        gaugeDrawn: -1,
        lastFrameT: 0,
        samplesDirty: false,
        statsBusy: false,
        statsDirty: false,
        statsActive: false,
        totalProgressKey: null,
        totalProgressPeak: 0
      },
      els: {},
      session: {
        // The signed-in account's uid text ('' while unknown): tasks and the saved unfinished
        // list belong to it.
        ownerUid: '',
        // Until a live list arrives the table says it is on its way; when the request fails it
        // says so (with the site's sentence) instead of leaving rows that look like they are
        // still loading.
        listFailure: '',
        // The manifest last applied (its records as the table holds them) and the native side's
        // tag for it: a refresh whose answer still has that tag changes nothing and costs nothing.
        applied: null,
        appliedTag: ''
      },
      // Rows do not move under the pointer or an open menu.
      ui: { pointerInTable: false, menu: null }
    };
  };
})(typeof window !== 'undefined' ? window : globalThis);
