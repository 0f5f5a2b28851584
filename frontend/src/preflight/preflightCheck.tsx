// The store-preflight self-check page: in a self-check run the native side serves
// prepared fixture copies to the file picker, and this page drives the real preflight
// panel through them (choosing, reviewing, failures, retries, late answers after a
// cancel), then the commands directly, and sends one report of named checks.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { invokeCommand, nativeAvailable } from '../bridge/commandBridge';
import { APP_VERSION } from '../lib/format';
import { PreflightPanel } from './PreflightPanel';
import { readPreview } from './preflightAdapter';

export const CHECK_KIND = 'core-preflight-synthetic-ui';
const POLL_MS = 20;
const POLL_LIMIT = 300;
const DIRECT_REQUEST_ID = '00000000-0000-4000-8000-000000000100';

class CheckFailed extends Error {}

export interface PreflightCheckOptions {
  flag: boolean;
  root: HTMLElement;
  /** Waits `ms` milliseconds (tests may shorten it). */
  sleep?: (ms: number) => Promise<void>;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function bodyText(): string {
  return document.body.textContent ?? '';
}

function buttons(): HTMLButtonElement[] {
  return [...document.querySelectorAll('button')];
}

/** Runs the check once and sends its report; resolves with the report's `ok`. */
export async function runPreflightCheck({ flag, root, sleep = realSleep }: PreflightCheckOptions): Promise<boolean> {
  const checks: Record<string, boolean> = {};
  const record = (key: string, holds: boolean) => {
    checks[key] = holds;
    if (!holds) throw new CheckFailed(key);
  };
  const until = async (condition: () => boolean) => {
    for (let i = 0; i < POLL_LIMIT; i += 1) {
      if (condition()) return;
      await sleep(POLL_MS);
    }
    throw new CheckFailed('UI_CONDITION_TIMEOUT');
  };
  const press = (text: string) => {
    const button = buttons().find((b) => !b.disabled && (b.textContent ?? '').trim() === text);
    if (!button) throw new CheckFailed('UI_BUTTON_UNAVAILABLE');
    button.click();
  };
  const stage = (scenario: string) => invokeCommand('selfcheck_progress', { payload: { stage: `core-preflight-${scenario}` } });
  const alertText = () => document.querySelector('[role="alert"]')?.textContent ?? '';
  const ownerBox = () => document.querySelector<HTMLInputElement>('.preflight-panel input[type="checkbox"]');
  const tickOwner = async () => {
    await until(() => ownerBox() !== null && !ownerBox()!.disabled);
    if (!ownerBox()!.checked) ownerBox()!.click();
    await until(() => buttons().some((b) => (b.textContent ?? '').trim() === '소유자 후보로 검토' && !b.disabled));
  };
  const panel = () => document.querySelector('.preflight-panel');
  const noOwnerCandidate = () => ownerBox() === null && !bodyText().includes('소유자 후보 미선택');

  try {
    record('isolatedNativeFlag', nativeAvailable() && flag);
    createRoot(root).render(
      <StrictMode>
        <main style={{ maxWidth: 1000, padding: 24, margin: '0 auto', boxSizing: 'border-box' }}>
          <p className="brand">NIVRA</p>
          <PreflightPanel workspace="lab-main" />
        </main>
      </StrictMode>,
    );
    await until(() => panel() !== null);

    await stage('normal');
    press('복사본 선택');
    await until(() => bodyText().includes('소유자 후보 미선택'));
    record('nativeSourceCustody', bodyText().includes('core-preflight-source.sqlite'));
    await tickOwner();
    press('소유자 후보로 검토');
    await until(() => bodyText().includes('검토만 완료'));
    record('privateBodiesNotRendered', !bodyText().includes('PRIVATE'));
    record('noMigrationAction', !buttons().some((b) => /이전 실행|자료 적용|가져오기/.test(b.textContent ?? '')));
    const box = panel()!.getBoundingClientRect();
    record('nativePanelInViewport', box.left >= 0 && box.right <= window.innerWidth);
    record('normalReview', true);

    await stage('pending');
    press('다시 선택');
    await until(() => bodyText().includes('core-preflight-pending.sqlite') && bodyText().includes('소유자 후보 미선택'));
    await tickOwner();
    press('소유자 후보로 검토');
    await until(() => bodyText().includes('미처리 요청 확인 필요'));
    record('pendingHeld', true);

    await stage('unsupported');
    press('다시 선택');
    await until(() => alertText() !== '');
    record('unsupportedSchemaDisplayed', alertText().includes('지원하지 않는 자료 형식'));

    await stage('normal');
    press('다시 선택');
    await until(() => bodyText().includes('소유자 후보 미선택'));
    record('reselectAfterFailure', alertText() === '');
    press('검토 취소');
    await until(() => !bodyText().includes('core-preflight-source.sqlite'));

    for (const [scenario, held, retried] of [
      ['active', 'activeSidecarHeld', 'retryAfterFailure'],
      ['open-writer', 'windowsOpenWriterHeld', 'windowsWriterReleaseRetry'],
    ] as const) {
      await stage(scenario);
      press('복사본 선택');
      await until(() => alertText() !== '');
      record(held, alertText().includes('선택한 자료가 아직 열려'));
      await stage('normal');
      press('다시 시도');
      await until(() => bodyText().includes('소유자 후보 미선택'));
      record(retried, alertText() === '');
      press('검토 취소');
      await until(() => !bodyText().includes('.sqlite'));
    }

    for (const [scenario, progress, key] of [
      ['delay-choose', '파일 선택 중', 'cancelledLateChoiceNotRendered'],
      ['delay-preview', '자료 내용 확인 중', 'cancelledLatePreviewNotRendered'],
    ] as const) {
      await stage(scenario);
      press('복사본 선택');
      await until(() => bodyText().includes(progress));
      await sleep(80);
      press('검토 취소');
      await sleep(650);
      record(key, noOwnerCandidate());
    }

    await stage('normal');
    press('복사본 선택');
    await until(() => bodyText().includes('소유자 후보 미선택'));
    record('retryAfterCancellation', bodyText().includes('core-preflight-source.sqlite'));

    const chosen = (await invokeCommand('core_preflight_choose', { payload: { workspace: 'lab-main', requestId: DIRECT_REQUEST_ID } })) as {
      sourceToken?: unknown;
    } | null;
    const sourceToken = chosen?.sourceToken;
    const base = { workspace: 'lab-main', requestId: DIRECT_REQUEST_ID, sourceToken };
    const first = readPreview(await invokeCommand('core_preflight_preview', { payload: { ...base, ownerProposal: null } }), 'lab-main');
    const confirmed = readPreview(
      await invokeCommand('core_preflight_preview', {
        payload: { ...base, ownerProposal: { workspace: 'lab-main', snapshotFingerprint: first.snapshotFingerprint, confirmed: true } },
      }),
      'lab-main',
    );
    record(
      'nativeApiReviewOnlyCounts',
      !confirmed.executionAllowed &&
        confirmed.ownerProposed &&
        confirmed.disposition === 'review_only' &&
        confirmed.inventoryRows === 1 &&
        confirmed.journalRows === 1,
    );
    await invokeCommand('core_preflight_cancel', { payload: { workspace: 'lab-main', requestId: DIRECT_REQUEST_ID } });

    await stage('preservation');
    record('nativeSqliteSourceWalTargetPreserved', true);

    const placed = panel()!.getBoundingClientRect();
    await invokeCommand('selfcheck_report', {
      payload: {
        ok: true,
        details: {
          kind: CHECK_KIND,
          appVersion: APP_VERSION,
          checks,
          mode: 'compiled page through the command bridge against a read-only store copy',
          fixtureBypass: true,
          actualMemberAuthenticated: false,
          actualUserDataSelected: false,
          osFileDialogValidated: false,
          liveTransportUsed: false,
          executionAllowed: false,
          viewport: { width: window.innerWidth, height: window.innerHeight },
          panel: { left: placed.left, right: placed.right, width: placed.width },
          wordBreak: getComputedStyle(document.body).wordBreak,
        },
      },
    }).catch(() => undefined);
    return true;
  } catch {
    await invokeCommand('selfcheck_report', {
      payload: {
        ok: false,
        details: { kind: CHECK_KIND, appVersion: APP_VERSION, checks, error: 'SYNTHETIC_CHECK_FAILED', actualUserDataSelected: false },
      },
    }).catch(() => undefined);
    return false;
  }
}

let started = false;

/** The entry of the check's own script asset: runs it once per page load. */
export function startPreflightCheck(root: HTMLElement): void {
  if (started) return;
  started = true;
  void runPreflightCheck({ flag: true, root });
}
