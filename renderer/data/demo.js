// Placeholder data kept for older page code; no page reads it.
window.Demo = {
  MODS: [],
  TRAFFIC: { usedGB: 0, quotaGB: 50, todayDownloadedGB: 0 },
  ACCOUNT: { name: '', level: '', quotaGB: 50 }
};
