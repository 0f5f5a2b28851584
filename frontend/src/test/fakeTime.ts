// Moving fake time forward inside React's act(), for tests that render whole screens.
import { act } from '@testing-library/react';
import { vi } from 'vitest';

/** Runs `ms` of fake time (and the promises it settles) inside act(). */
export async function tick(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Lets fake time run in small steps until `check` passes (at most 10 s of it). */
export async function until(check: () => unknown): Promise<void> {
  for (let waited = 0; waited <= 10_000; waited += 50) {
    try {
      if (check() !== false) return;
    } catch {
      // not yet
    }
    await tick(50);
  }
  check();
  throw new Error('condition never held');
}
