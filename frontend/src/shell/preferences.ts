// The display preferences, kept in the page's local storage as compact JSON with a
// fixed member order. A stored value that cannot be read as a whole gives the defaults.

export const PREFERENCES_KEY = 'nivra-stoneleaf-preferences-v1';

export interface Preferences {
  density: 'comfortable' | 'compact';
  reduceMotion: boolean;
  saleDeduct: 'auto' | 'confirm';
}

export const DEFAULT_PREFERENCES: Readonly<Preferences> = Object.freeze({
  density: 'comfortable',
  reduceMotion: false,
  saleDeduct: 'auto',
});

export const PREFERENCES_WRITE_FAILED = '설정을 보존할 수 없습니다. 저장 공간을 확인한 뒤 다시 시도해 주세요.';

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/**
 * The stored preferences. No stored text, text that is not JSON, a `version` other
 * than 1, an unknown `density` or a `reduceMotion` that is not a boolean give the
 * defaults as a whole; `saleDeduct` is "confirm" only when stored exactly so.
 */
export function readPreferences(): Preferences {
  let text: string | null | undefined;
  try {
    text = storage()?.getItem(PREFERENCES_KEY);
  } catch {
    text = undefined;
  }
  if (typeof text !== 'string') return { ...DEFAULT_PREFERENCES };
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_PREFERENCES };
  }
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return { ...DEFAULT_PREFERENCES };
  const { version, density, reduceMotion, saleDeduct } = stored as Record<string, unknown>;
  if (version !== 1 || (density !== 'comfortable' && density !== 'compact') || typeof reduceMotion !== 'boolean') {
    return { ...DEFAULT_PREFERENCES };
  }
  return { density, reduceMotion, saleDeduct: saleDeduct === 'confirm' ? 'confirm' : 'auto' };
}

/**
 * Stores the preferences as {"version":1,"density":…,"reduceMotion":…,"saleDeduct":…}.
 * Throws {code: "PREFERENCES_STORAGE", message} when the storage refuses the write.
 */
export function writePreferences(preferences: Preferences): void {
  const text = JSON.stringify({
    version: 1,
    density: preferences.density,
    reduceMotion: preferences.reduceMotion,
    saleDeduct: preferences.saleDeduct,
  });
  try {
    const target = storage();
    if (!target) throw new Error('no storage');
    target.setItem(PREFERENCES_KEY, text);
  } catch {
    throw { code: 'PREFERENCES_STORAGE', message: PREFERENCES_WRITE_FAILED };
  }
}
