// The store preflight adapter: choose a copy of an older inventory store through the
// native file picker, have the native side inspect it read-only, and end the session.
// Every reply is checked strictly; a reply that fails its check is never shown.
import { invokeReported, nativeAvailable } from '../bridge/commandBridge';
import { isCount, isNonNilUuid, isSha256Hex, readExactPlainRecord } from '../bridge/replyCheck';
import { reportFailure } from '../bridge/supportGateway';
import { isWorkspace } from '../inventory/model';

export const PREFLIGHT_INVALID_RESPONSE = 'PREFLIGHT_INVALID_RESPONSE';

export interface PreflightSource {
  sourceToken: string;
  displayName: string;
}

export type Disposition =
  | 'owner_decision_required'
  | 'owner_decision_mismatch'
  | 'source_changed'
  | 'pending_commands_require_review'
  | 'review_only';

export interface PreflightPreview {
  workspace: string;
  disposition: Disposition;
  schemaVersion: number;
  inventoryRows: number;
  journalRows: number;
  pendingCommands: number;
  snapshotFingerprint: string;
  ownerProposed: boolean;
  executionAllowed: false;
}

export interface OwnerProposal {
  workspace: string;
  snapshotFingerprint: string;
  confirmed: true;
}

const PREVIEW_MEMBERS = [
  'workspace',
  'disposition',
  'schemaVersion',
  'inventoryRows',
  'journalRows',
  'pendingCommands',
  'snapshotFingerprint',
  'ownerProposed',
  'executionAllowed',
];
const MAX_ROWS = 100_000;
const NAME_FORBIDDEN = /[\\/:\u0000-\u001f\u007f]/;

class Refused {}

function refused(): never {
  throw new Refused();
}

/** True for a display name the panel may show (see the module comment of the checks). */
export function isDisplayName(value: unknown): value is string {
  if (typeof value !== 'string' || value.trim() === '' || value === '.' || value === '..') return false;
  return !NAME_FORBIDDEN.test(value) && new TextEncoder().encode(value).length <= 255;
}

/** The source of a `core_preflight_choose` reply, null for a cancelled picker; throws Refused. */
function readSource(value: unknown): PreflightSource | null {
  if (value === null) return null;
  const record = readExactPlainRecord(value, ['sourceToken', 'displayName'], refused);
  if (!isNonNilUuid(record.sourceToken) || !isDisplayName(record.displayName)) refused();
  return { sourceToken: record.sourceToken as string, displayName: record.displayName as string };
}

/** The preview of a `core_preflight_preview` reply for `workspace`; throws Refused. */
export function readPreview(value: unknown, workspace: string): PreflightPreview {
  const r = readExactPlainRecord(value, PREVIEW_MEMBERS, refused);
  const counts = [r.inventoryRows, r.journalRows, r.pendingCommands];
  if (r.workspace !== workspace || !isCount(r.schemaVersion) || (r.schemaVersion as number) < 1 || (r.schemaVersion as number) > 4) refused();
  if (!counts.every((n) => isCount(n, MAX_ROWS)) || (counts as number[]).reduce((a, b) => a + b, 0) > MAX_ROWS) refused();
  if (!isSha256Hex(r.snapshotFingerprint) || typeof r.ownerProposed !== 'boolean' || r.executionAllowed !== false) refused();
  const pending = r.pendingCommands as number;
  switch (r.disposition) {
    case 'owner_decision_required':
    case 'owner_decision_mismatch':
    case 'source_changed':
      if (r.ownerProposed !== false) refused();
      break;
    case 'pending_commands_require_review':
      if (r.ownerProposed !== true || pending === 0) refused();
      break;
    case 'review_only':
      if (r.ownerProposed !== true || pending !== 0) refused();
      break;
    default:
      refused();
  }
  return r as unknown as PreflightPreview;
}

function invalidInput(): never {
  throw { code: 'INVALID_INPUT' };
}

export interface PreflightAdapter {
  readonly available: boolean;
  choose(workspace: string, requestId: string): Promise<PreflightSource | null>;
  preview(workspace: string, requestId: string, sourceToken: string, ownerProposal?: OwnerProposal | null): Promise<PreflightPreview>;
  cancel(workspace: string, requestId: string): Promise<{ cancelled: boolean }>;
}

/** Makes the adapter; it reads the shell's presence flag once, now. */
export function createPreflightAdapter(): PreflightAdapter {
  const available = nativeAvailable();

  function guard(workspace: string, requestId: string): void {
    if (!isWorkspace(workspace) || !isNonNilUuid(requestId)) invalidInput();
    if (!available) throw { code: 'NATIVE_REQUIRED' };
  }

  // A reply that fails its check is reported under "legacy" and thrown as the invalid-reply code.
  function checked<T>(read: () => T): T {
    try {
      return read();
    } catch (error) {
      if (!(error instanceof Refused)) throw error;
      const invalid = { code: PREFLIGHT_INVALID_RESPONSE };
      reportFailure('legacy', invalid);
      throw invalid;
    }
  }

  return {
    available,

    async choose(workspace, requestId) {
      guard(workspace, requestId);
      const reply = await invokeReported('legacy', 'core_preflight_choose', { payload: { workspace, requestId } });
      return checked(() => readSource(reply));
    },

    async preview(workspace, requestId, sourceToken, ownerProposal = null) {
      guard(workspace, requestId);
      if (!isNonNilUuid(sourceToken)) invalidInput();
      if (ownerProposal !== null) {
        const p = ownerProposal as unknown as Record<string, unknown>;
        if (p.confirmed !== true || p.workspace !== workspace || !isSha256Hex(p.snapshotFingerprint)) invalidInput();
      }
      const reply = await invokeReported('legacy', 'core_preflight_preview', {
        payload: { workspace, requestId, sourceToken, ownerProposal },
      });
      return checked(() => readPreview(reply, workspace));
    },

    async cancel(workspace, requestId) {
      guard(workspace, requestId);
      const reply = await invokeReported('legacy', 'core_preflight_cancel', { payload: { workspace, requestId } });
      try {
        const record = readExactPlainRecord(reply, ['cancelled'], refused);
        if (typeof record.cancelled !== 'boolean') refused();
        return { cancelled: record.cancelled };
      } catch {
        throw { code: PREFLIGHT_INVALID_RESPONSE };
      }
    },
  };
}
