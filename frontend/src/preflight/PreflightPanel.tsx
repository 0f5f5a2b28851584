// "이전 자료 사전점검": the seller chooses a copy of an older inventory store and sees,
// read-only, what it holds and whether the current member may be proposed as its owner.
// Nothing is moved. One request runs at a time; each action makes the results of
// earlier ones stale, and closing, leaving or a new choice ends the native session.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorCodeOr } from '../bridge/errorValue';
import { ErrorBox } from '../components/ErrorBox';
import { WORKSPACE_LABELS } from '../lib/format';
import '../inventory/inventory.css';
import { createPreflightAdapter, type PreflightAdapter, type PreflightPreview, type PreflightSource } from './preflightAdapter';

export const DISPOSITION_TEXTS: Readonly<Record<string, readonly [string, string]>> = {
  owner_decision_required: ['소유자 후보 미선택', '아래에서 현재 회원을 소유자 후보로 제안한 뒤 내용을 다시 확인하세요.'],
  owner_decision_mismatch: ['작업공간을 다시 확인하세요', '소유자 제안과 선택한 작업공간이 다릅니다. 자료를 다시 선택해 주세요.'],
  source_changed: ['자료 내용이 바뀌었습니다', '이전 소유자 제안을 지웠습니다. 변경된 내용을 다시 확인한 뒤 소유자 후보를 제안해 주세요.'],
  pending_commands_require_review: ['미처리 요청 확인 필요', '원래 NIVRA의 미처리 요청을 먼저 확인해야 합니다. 요청 내용이나 거래를 실행하지 않았습니다.'],
  review_only: ['검토만 완료', '현재 회원을 소유자 후보로 검토했습니다. 자료는 옮기지 않았습니다.'],
};

const ERROR_MESSAGES: Readonly<Record<string, string>> = {
  MIGRATION_ACTIVE_SOURCE: '선택한 자료가 아직 열려 있습니다. 원래 앱을 닫고 완전한 복사본을 다시 선택해 주세요.',
  MIGRATION_SOURCE_CHANGED: '확인 중 자료가 바뀌었습니다. 복사본을 다시 선택해 주세요.',
  MIGRATION_SCHEMA_UNSUPPORTED: '지원하지 않는 자료 형식입니다. NIVRA 재고 자료의 복사본인지 확인해 주세요.',
  MIGRATION_READ_ONLY_REQUIRED: '이 자료를 안전하게 읽을 수 없습니다. 복사본을 다시 선택해 주세요.',
  MIGRATION_PREFLIGHT_TOO_LARGE: '한 번에 확인할 수 있는 자료 크기를 넘었습니다.',
  MIGRATION_FILE_UNAVAILABLE: '선택한 복사본을 읽지 못했습니다. 파일 위치와 사용 여부를 확인해 주세요.',
  PREFLIGHT_INVALID_RESPONSE: '점검 결과를 확인하지 못했습니다. 복사본을 다시 선택해 주세요.',
  INVALID_INPUT: '선택한 자료와 소유자 후보를 다시 확인해 주세요.',
  INVALID_WORKSPACE: '자료를 확인할 작업공간을 다시 선택해 주세요.',
  AUTH_REQUIRED: 'NIVRA에 다시 로그인한 뒤 자료를 선택해 주세요.',
  NOT_FOUND: '선택한 자료의 검토가 끝났습니다. 복사본을 다시 선택해 주세요.',
  CANCELLED: '자료 선택을 취소했습니다.',
  WORK_BUSY: '다른 파일 선택이나 점검이 진행 중입니다. 창을 닫은 뒤 다시 시도해 주세요.',
  NATIVE_REQUIRED: '설치한 NIVRA 앱에서 복사본을 선택해 주세요.',
};

/** The panel's sentence for a failure of a preflight operation. */
export function preflightErrorMessage(error: unknown): string {
  return ERROR_MESSAGES[errorCodeOr(error)] ?? '자료를 확인하지 못했습니다. 다시 시도해 주세요.';
}

type Busy = 'choose' | 'owner' | 'preview' | null;

export interface PreflightPanelProps {
  workspace: string;
  adapter?: PreflightAdapter;
}

export function PreflightPanel({ workspace, adapter: given }: PreflightPanelProps) {
  const adapter = useMemo(() => given ?? createPreflightAdapter(), [given]);
  const [source, setSource] = useState<PreflightSource | null>(null);
  const [preview, setPreview] = useState<PreflightPreview | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  const [propose, setPropose] = useState(false);
  const request = useRef<string | null>(null);
  // Increases with every action; a result of an older action is dropped.
  const action = useRef(0);

  const mountedFor = useRef<string | null>(null);

  // Leaving the screen or changing the workspace ends the open request. The end waits a
  // turn, so that a remount at once (as React's strict mode does) keeps the request.
  useEffect(() => {
    mountedFor.current = workspace;
    return () => {
      mountedFor.current = null;
      setTimeout(() => {
        if (mountedFor.current === workspace) return;
        const open = request.current;
        request.current = null;
        action.current += 1;
        if (open) adapter.cancel(workspace, open).catch(() => {});
      }, 0);
    };
  }, [adapter, workspace]);

  async function runPreview(ticket: number, requestId: string, chosen: PreflightSource, withProposal: boolean) {
    setBusy(withProposal ? 'owner' : 'preview');
    setError('');
    try {
      const proposal = withProposal && preview ? { workspace, snapshotFingerprint: preview.snapshotFingerprint, confirmed: true as const } : null;
      const result = await adapter.preview(workspace, requestId, chosen.sourceToken, proposal);
      if (ticket !== action.current) return;
      setPreview(result);
      setPropose(result.ownerProposed);
    } catch (failure) {
      if (ticket === action.current) setError(preflightErrorMessage(failure));
    } finally {
      if (ticket === action.current) setBusy(null);
    }
  }

  async function choose() {
    const ticket = ++action.current;
    const previous = request.current;
    const requestId = crypto.randomUUID();
    request.current = requestId;
    setSource(null);
    setPreview(null);
    setPropose(false);
    setError('');
    setInfo('');
    setBusy('choose');
    if (previous) adapter.cancel(workspace, previous).catch(() => {});
    try {
      const chosen = await adapter.choose(workspace, requestId);
      if (ticket !== action.current) return;
      if (chosen === null) {
        setInfo('파일 선택을 취소했습니다.');
        setBusy(null);
        return;
      }
      setSource(chosen);
      await runPreview(ticket, requestId, chosen, false);
    } catch (failure) {
      if (ticket !== action.current) return;
      setError(preflightErrorMessage(failure));
      setBusy(null);
    }
  }

  function checkAgain() {
    const requestId = request.current;
    if (!requestId || !source) return;
    const ticket = ++action.current;
    setInfo('');
    void runPreview(ticket, requestId, source, propose && preview !== null && !preview.ownerProposed);
  }

  function closeReview() {
    const open = request.current;
    const ticket = ++action.current;
    request.current = null;
    setSource(null);
    setPreview(null);
    setPropose(false);
    setBusy(null);
    setError('');
    setInfo('선택한 자료의 검토를 닫았습니다.');
    if (open) {
      adapter.cancel(workspace, open).catch((failure: unknown) => {
        if (ticket === action.current) setError(preflightErrorMessage(failure));
      });
    }
  }

  const workspaceLabel = WORKSPACE_LABELS.find(([id]) => id === workspace)?.[1] ?? workspace;
  const ownerCheck = propose && preview !== null && !preview.ownerProposed;
  const primaryLabel = error ? '다시 시도' : source ? '다시 선택' : '복사본 선택';
  const primary = () => {
    if (error && source && request.current) checkAgain();
    else void choose();
  };
  const disposition = preview ? DISPOSITION_TEXTS[preview.disposition] : undefined;

  return (
    <section className="preflight-panel" aria-labelledby="preflight-title">
      <header>
        <h3 id="preflight-title">이전 자료 사전점검</h3>
        <span className="badge">내용 확인</span>
      </header>
      <p>원본 복사본의 건수와 미처리 요청을 먼저 확인하세요.</p>
      <dl className="facts">
        <div className="fact">
          <dt>검토 대상</dt>
          <dd>현재 로그인한 NIVRA 회원</dd>
        </div>
        <div className="fact">
          <dt>작업공간</dt>
          <dd>{workspaceLabel}</dd>
        </div>
        {source ? (
          <div className="fact">
            <dt>선택한 복사본</dt>
            <dd>{source.displayName}</dd>
          </div>
        ) : null}
      </dl>
      {!adapter.available ? <p className="form-note">설치한 NIVRA 앱에서 복사본을 선택해 주세요.</p> : null}
      {busy === 'choose' ? (
        <p role="status">
          파일 선택 중… <small>이 단계에서는 내용만 확인하며 자료를 옮기지 않습니다. 파일 선택창은 직접 닫아주세요.</small>
        </p>
      ) : null}
      {busy === 'owner' ? <p role="status">소유자 후보 확인 중…</p> : null}
      {busy === 'preview' ? <p role="status">자료 내용 확인 중…</p> : null}
      {preview && disposition ? (
        <div className="preflight-result">
          <dl className="facts">
            <div className="fact">
              <dt>재고</dt>
              <dd>{`${preview.inventoryRows.toLocaleString('ko-KR')}건`}</dd>
            </div>
            <div className="fact">
              <dt>처리 기록</dt>
              <dd>{`${preview.journalRows.toLocaleString('ko-KR')}건`}</dd>
            </div>
            <div className="fact">
              <dt>미처리 요청</dt>
              <dd>{`${preview.pendingCommands.toLocaleString('ko-KR')}건`}</dd>
            </div>
          </dl>
          {preview.inventoryRows === 0 ? <p>이 작업공간에서 확인할 재고가 없습니다.</p> : null}
          <strong>{disposition[0]}</strong>
          <p>{disposition[1]}</p>
          <label className="checkbox">
            <input type="checkbox" checked={propose} disabled={busy !== null} onChange={(event) => setPropose(event.target.checked)} />
            현재 로그인한 회원을 소유자 후보로 제안
          </label>
          <small>소유자 후보는 실제 소유 확인을 대신하지 않습니다.</small>
        </div>
      ) : null}
      {info ? <p className="form-note">{info}</p> : null}
      {error ? <ErrorBox>{error}</ErrorBox> : null}
      <div className="dialog-actions">
        <button type="button" className="primary" disabled={busy !== null} onClick={primary}>
          {primaryLabel}
        </button>
        {error && source ? (
          <button type="button" disabled={busy !== null} onClick={() => void choose()}>
            다시 선택
          </button>
        ) : null}
        {preview && !error ? (
          <button type="button" disabled={busy !== null} onClick={checkAgain}>
            {ownerCheck ? '소유자 후보로 검토' : '선택 내용 다시 확인'}
          </button>
        ) : null}
        {busy !== null || source ? (
          <button type="button" onClick={closeReview}>
            검토 취소
          </button>
        ) : null}
      </div>
    </section>
  );
}
