import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_PREFERENCES, PREFERENCES_KEY, PREFERENCES_WRITE_FAILED, readPreferences, writePreferences } from './preferences';

describe('display preferences', () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it.each([
    ['nothing stored', null, DEFAULT_PREFERENCES],
    ['text that is not JSON', '{version:1', DEFAULT_PREFERENCES],
    ['version 2', '{"version":2,"density":"compact","reduceMotion":true,"saleDeduct":"confirm"}', DEFAULT_PREFERENCES],
    ['an unknown density', '{"version":1,"density":"dense","reduceMotion":true,"saleDeduct":"confirm"}', DEFAULT_PREFERENCES],
    ['reduceMotion as text', '{"version":1,"density":"compact","reduceMotion":"true","saleDeduct":"confirm"}', DEFAULT_PREFERENCES],
    ['an array', '[1]', DEFAULT_PREFERENCES],
    ['saleDeduct "CONFIRM"', '{"version":1,"density":"compact","reduceMotion":true,"saleDeduct":"CONFIRM"}', { density: 'compact', reduceMotion: true, saleDeduct: 'auto' }],
    ['no saleDeduct', '{"version":1,"density":"compact","reduceMotion":false}', { density: 'compact', reduceMotion: false, saleDeduct: 'auto' }],
    ['a full record', '{"version":1,"density":"comfortable","reduceMotion":true,"saleDeduct":"confirm"}', { density: 'comfortable', reduceMotion: true, saleDeduct: 'confirm' }],
  ])('reads %s', (_label, stored, expected) => {
    if (stored !== null) localStorage.setItem(PREFERENCES_KEY, stored);
    expect(readPreferences()).toEqual(expected);
  });

  it('writes compact JSON with version first and reads it back', () => {
    writePreferences({ saleDeduct: 'confirm', reduceMotion: true, density: 'compact' });
    expect(localStorage.getItem(PREFERENCES_KEY)).toBe('{"version":1,"density":"compact","reduceMotion":true,"saleDeduct":"confirm"}');
    expect(readPreferences()).toEqual({ density: 'compact', reduceMotion: true, saleDeduct: 'confirm' });
  });

  it('fails with its message when the storage refuses', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(() => writePreferences({ ...DEFAULT_PREFERENCES })).toThrow(expect.objectContaining({ message: PREFERENCES_WRITE_FAILED }));
  });
});
