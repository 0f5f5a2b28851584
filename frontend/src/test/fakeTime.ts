// Waiting on fake time in screen tests: timers advance inside act() so React applies
// what they trigger, and a condition is polled in small steps of fake time.
import { act } from '@testing-library/react';
import { vi } from 'vitest';

export async function tick(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Lets fake time run in `stepMs` steps until `check` passes (at most `limitMs` of it). */
export async function until(check: () => unknown, limitMs = 10_000, stepMs = 50): Promise<void> {
  for (let waited = 0; waited <= limitMs; waited += stepMs) {
    try {
      if (check() !== false) return;
    } catch {
      // not yet
    }
    await tick(stepMs);
  }
  check();
  throw new Error('condition never held');
}
