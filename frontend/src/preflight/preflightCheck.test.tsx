import { cleanup } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { runPreflightCheck } from './preflightCheck';

const FP = 'b'.repeat(64);
const TOKEN = '6f1c2d3e-4a5b-4c6d-8e7f-901234567890';

interface Reply {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

// The native side of a store-preflight run: the stage picks the fixture of the next
// choice; the two delayed fixtures answer only after the request was cancelled.
function installPreflightNative(breakAt?: string) {
  let stage = '';
  let source = '';
  let held: Array<() => void> = [];
  const reports: Array<{ ok: boolean; details: Record<string, unknown> }> = [];
  const preview = (proposed: boolean, pending: number) => ({
    workspace: 'lab-main',
    disposition: proposed ? (pending > 0 ? 'pending_commands_require_review' : 'review_only') : 'owner_decision_required',
    schemaVersion: 4,
    inventoryRows: 1,
    journalRows: 1,
    pendingCommands: pending,
    snapshotFingerprint: FP,
    ownerProposed: proposed,
    executionAllowed: false,
  });
  const answer = (name: string, payload: Record<string, unknown>, reply: Reply) => {
    switch (name) {
      case 'selfcheck_progress':
        stage = String(payload.stage).replace('core-preflight-', '');
        return reply.resolve(null);
      case 'selfcheck_report':
        reports.push(payload as (typeof reports)[number]);
        return reply.resolve(null);
      case 'core_preflight_cancel':
        for (const release of held) release();
        held = [];
        return reply.resolve({ cancelled: true });
      case 'core_preflight_choose': {
        if (stage === 'active') return reply.reject({ code: 'MIGRATION_ACTIVE_SOURCE' });
        source = stage === 'pending' || stage === 'unsupported' || stage === 'open-writer' ? stage : 'source';
        const chosen = { sourceToken: TOKEN, displayName: `core-preflight-${source}.sqlite` };
        if (stage === 'delay-choose') {
          held.push(() => reply.resolve(chosen));
          return;
        }
        return reply.resolve(chosen);
      }
      case 'core_preflight_preview': {
        if (source === 'unsupported') return reply.reject({ code: 'MIGRATION_SCHEMA_UNSUPPORTED' });
        if (source === 'open-writer' && stage === 'open-writer') return reply.reject({ code: 'MIGRATION_ACTIVE_SOURCE' });
        const proposed = payload.ownerProposal !== null;
        const value = preview(proposed, source === 'pending' ? 2 : 0);
        if (breakAt === 'preview' && proposed) return reply.resolve({ ...value, executionAllowed: true });
        if (stage === 'delay-preview') {
          held.push(() => reply.resolve(value));
          return;
        }
        return reply.resolve(value);
      }
      default:
        return reply.reject({ code: 'NOT_FOUND' });
    }
  };
  const invoke = (name: string, args: { payload?: Record<string, unknown> }) =>
    new Promise((resolve, reject) => answer(name, args.payload ?? {}, { resolve, reject }));
  Object.defineProperty(window, '__NIVRA__', { value: Object.freeze({ native: true, invoke, listen: () => () => {} }), configurable: true });
  return { reports, remove: () => delete (window as { __NIVRA__?: unknown }).__NIVRA__ };
}

const quickSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, Math.min(ms, 2)));

function mount(): HTMLElement {
  const root = document.createElement('div');
  document.body.append(root);
  return root;
}

describe('store-preflight self-check page', () => {
  afterEach(() => {
    cleanup();
    document.body.innerHTML = '';
  });

  it('passes every scenario against the fixtures and reports once', async () => {
    const native = installPreflightNative();
    try {
      const passed = await runPreflightCheck({ flag: true, root: mount(), sleep: quickSleep });
      expect(passed).toBe(true);
      expect(native.reports).toHaveLength(1);
      const { ok, details } = native.reports[0];
      expect(ok).toBe(true);
      expect(details).toMatchObject({ kind: 'core-preflight-synthetic-ui', appVersion: '2.0.7', executionAllowed: false, fixtureBypass: true });
      expect(Object.keys(details.checks as object)).toEqual([
        'isolatedNativeFlag', 'nativeSourceCustody', 'privateBodiesNotRendered', 'noMigrationAction', 'nativePanelInViewport',
        'normalReview', 'pendingHeld', 'unsupportedSchemaDisplayed', 'reselectAfterFailure', 'activeSidecarHeld',
        'retryAfterFailure', 'windowsOpenWriterHeld', 'windowsWriterReleaseRetry', 'cancelledLateChoiceNotRendered',
        'cancelledLatePreviewNotRendered', 'retryAfterCancellation', 'nativeApiReviewOnlyCounts', 'nativeSqliteSourceWalTargetPreserved',
      ]);
      expect(Object.values(details.checks as object).every((v) => v === true)).toBe(true);
    } finally {
      native.remove();
    }
  });

  it('reports a failure with the checks so far', async () => {
    const native = installPreflightNative('preview');
    try {
      expect(await runPreflightCheck({ flag: true, root: mount(), sleep: quickSleep })).toBe(false);
      const { ok, details } = native.reports[0];
      expect(ok).toBe(false);
      expect(details).toMatchObject({ error: 'SYNTHETIC_CHECK_FAILED', actualUserDataSelected: false, checks: { isolatedNativeFlag: true, nativeSourceCustody: true } });
    } finally {
      native.remove();
    }
  });

  it('fails at once without the flag', async () => {
    const native = installPreflightNative();
    try {
      expect(await runPreflightCheck({ flag: false, root: mount(), sleep: quickSleep })).toBe(false);
      expect(native.reports[0].details.checks).toEqual({ isolatedNativeFlag: false });
    } finally {
      native.remove();
    }
  });
});
