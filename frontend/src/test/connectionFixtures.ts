// Connection statuses that pass the front end's status check, for tests.
import type { ConnectionStatus } from '../connection/connectionAdapter';

/** Both sign-ins verified (generation 5, authority generation 2). */
export function signedInStatus(overrides: Partial<ConnectionStatus> = {}): ConnectionStatus {
  return {
    workspace: 'lab-main',
    generation: 5,
    authorityGeneration: 2,
    phase: 'identityVerified',
    memberVerified: true,
    chromeRunning: true,
    accountVerified: true,
    initialSyncReady: false,
    busy: false,
    checkedAt: 1_700_000_000_000,
    errorCode: null,
    ...overrides,
  };
}

/** Member verified, Chrome open, the KREAM account not yet. */
export function browserReady(overrides: Partial<ConnectionStatus> = {}): ConnectionStatus {
  return signedInStatus({ phase: 'browserReady', accountVerified: false, checkedAt: null, ...overrides });
}

/** Only the member verified. */
export function memberReady(overrides: Partial<ConnectionStatus> = {}): ConnectionStatus {
  return signedInStatus({ phase: 'memberReady', chromeRunning: false, accountVerified: false, checkedAt: null, ...overrides });
}
