// What the page keeps in memory. Nothing of it is saved; a reload starts from scratch.
export const state = {
  pageLanguage: null,
  storedLanguage: null,
  languageChangeInFlight: false,
  refreshInFlight: false,
  revealed: false,
  nameSaveInFlight: false,
  nameEdited: false,
  autostartSaveInFlight: false,
  bluetoothSaveInFlight: false,
  toastTimer: null,
  qr: {
    lastPayload: '',
    lastPixelRatio: 0,
    downloadPlatform: null,
    downloadCodeFailed: false,
  },
  devices: {
    lastSignature: '',
  },
  account: {
    signInPending: false,
    actionInFlight: false,
    generation: 0,
    pollInFlight: false,
  },
  update: {
    lastState: 'idle',
    actionInFlight: false,
  },
};

// Page-wide operations that the sections call; main.js fills them in at start.
export const app = {
  refresh: async () => {},
  loadStatus: async () => {},
  loadDevices: async () => {},
  // After a change of what the periodic tasks depend on (a request shown, a sign-in pending).
  updateTimers: () => {},
};
