// Vitest set-up: DOM matchers are not needed; keep each test's bridge and storage separate.
import { afterEach } from 'vitest';

afterEach(() => {
  delete globalThis.__ORX_BRIDGE__;
  globalThis.localStorage?.clear();
});
