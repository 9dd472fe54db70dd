// Vitest set-up: DOM matchers are not needed; keep each test's bridge and storage separate.
import { configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// waitFor and findBy return as soon as their condition holds; their limit is only a hang guard, and the
// library's one second is less than a first render takes on a loaded two-core machine.
configure({ asyncUtilTimeout: 15000 });

afterEach(() => {
  delete globalThis.__ORX_BRIDGE__;
  globalThis.localStorage?.clear();
});
