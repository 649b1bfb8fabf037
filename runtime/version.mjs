/* global DSH_ENGINE_VERSION */
// Set by the bundle build from the engine packages it bundled.
export const ENGINE_VERSION = typeof DSH_ENGINE_VERSION === 'string' ? DSH_ENGINE_VERSION : 'unbundled';
