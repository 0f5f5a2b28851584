// The save outbox kept in the page's local storage: the outbox of the browser preview,
// and inside the shell the leftovers of an earlier run that start-up moves to the native
// outbox. One JSON text {version: 1, requests: [...]}, at most 32 entries and 128,000
// bytes; anything else stored under the key makes every operation fail, so that a
// damaged outbox is never silently overwritten.
import { newCommandId } from '../bridge/commandBridge';
import type { ErrorValue } from '../bridge/nativeShell';
import { isWorkspace, OUTBOX_KINDS, utf8Length, type OutboxEntry, type OutboxKind } from './model';

export const LOCAL_OUTBOX_KEY = 'nivra-stoneleaf-outbox-v1';
export const OUTBOX_MAX_ENTRIES = 32;
export const OUTBOX_MAX_BYTES = 128_000;
export const OUTBOX_CHANGE_EVENT = 'nivra-outbox-change';

export const OUTBOX_STORAGE: ErrorValue = Object.freeze({
  code: 'OUTBOX_STORAGE',
  message: '저장 요청을 보존할 수 없습니다. 저장 공간을 확인한 뒤 다시 시도해 주세요.',
});
export const OUTBOX_FULL: ErrorValue = Object.freeze({
  code: 'OUTBOX_FULL',
  message: '확인이 필요한 저장 요청이 많습니다. 남은 요청을 먼저 확인해 주세요.',
});

const ENTRY_ID = /^[A-Za-z0-9_:-]{8,80}$/;

function fail(error: ErrorValue): never {
  throw { ...error };
}

/** Tells the screens that an outbox changed (they read their pending list again). */
export function notifyOutboxChange(): void {
  try {
    window.dispatchEvent(new Event(OUTBOX_CHANGE_EVENT));
  } catch {
    // No window (a worker or a test without DOM): nobody listens.
  }
}

function storage(): Storage {
  try {
    return globalThis.localStorage;
  } catch {
    return fail(OUTBOX_STORAGE);
  }
}

function isPlainRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function validEntry(value: unknown): value is OutboxEntry {
  if (!isPlainRecord(value)) return false;
  return (
    typeof value.id === 'string' &&
    ENTRY_ID.test(value.id) &&
    OUTBOX_KINDS.includes(value.kind as OutboxKind) &&
    isWorkspace(value.workspace) &&
    isPlainRecord(value.payload) &&
    typeof value.createdAt === 'string'
  );
}

/** Every entry of the local outbox, all workspaces, in stored order. Fails with OUTBOX_STORAGE. */
export function readLocalOutbox(): OutboxEntry[] {
  let text: string | null;
  try {
    text = storage().getItem(LOCAL_OUTBOX_KEY);
  } catch {
    return fail(OUTBOX_STORAGE);
  }
  if (text === null || text === '') return [];
  if (text.length > OUTBOX_MAX_BYTES || utf8Length(text) > OUTBOX_MAX_BYTES) return fail(OUTBOX_STORAGE);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return fail(OUTBOX_STORAGE);
  }
  if (!isPlainRecord(parsed) || parsed.version !== 1 || !Array.isArray(parsed.requests)) return fail(OUTBOX_STORAGE);
  const requests = parsed.requests as unknown[];
  if (requests.length > OUTBOX_MAX_ENTRIES || !requests.every(validEntry)) return fail(OUTBOX_STORAGE);
  return requests as OutboxEntry[];
}

function writeLocalOutbox(entries: readonly OutboxEntry[]): void {
  const text = JSON.stringify({ version: 1, requests: entries });
  if (utf8Length(text) > OUTBOX_MAX_BYTES) fail(OUTBOX_STORAGE);
  try {
    if (entries.length === 0) storage().removeItem(LOCAL_OUTBOX_KEY);
    else storage().setItem(LOCAL_OUTBOX_KEY, text);
  } catch {
    fail(OUTBOX_STORAGE);
  }
  notifyOutboxChange();
}

function sameRequest(entry: OutboxEntry, kind: OutboxKind, workspace: string, payload: Record<string, unknown>): boolean {
  return JSON.stringify([entry.kind, entry.workspace, entry.payload]) === JSON.stringify([kind, workspace, payload]);
}

/**
 * Queues a save: an entry equal in kind, workspace and body is returned as it is (a save
 * is never queued twice); else a new entry with a fresh command id is appended. Fails with
 * OUTBOX_STORAGE (unreadable or too large) or OUTBOX_FULL (32 entries queued).
 */
export function localPrepare(kind: OutboxKind, workspace: string, payload: Record<string, unknown>): OutboxEntry {
  const entries = readLocalOutbox();
  const existing = entries.find((entry) => sameRequest(entry, kind, workspace, payload));
  if (existing) return existing;
  if (entries.length >= OUTBOX_MAX_ENTRIES) return fail(OUTBOX_FULL);
  const entry: OutboxEntry = { id: newCommandId(), kind, workspace, payload, createdAt: new Date().toISOString() };
  writeLocalOutbox([...entries, entry]);
  return entry;
}

/** Removes the entry of that workspace and id, if any. Fails with OUTBOX_STORAGE. */
export function removeLocalEntry(workspace: string, id: string): void {
  const entries = readLocalOutbox();
  const kept = entries.filter((entry) => !(entry.workspace === workspace && entry.id === id));
  if (kept.length !== entries.length) writeLocalOutbox(kept);
}
