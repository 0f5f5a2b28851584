// The "판매 자료 읽기" part of the account dialog: the state of the workspace's
// collection run, its counts and notes, and the buttons to start, resume or cancel it.
import { ErrorBox } from '../components/ErrorBox';
import { relativeSeconds, freshnessLine, panelButtons, panelError, panelNote, panelStateLine, shortDateTime } from './collectionTexts';
import { CATEGORY_LABELS } from './collectionMessages';
import type { CollectionRunner } from './collectionRunner';
import { useRunnerSnapshot, useTicker } from './useCollection';
import './collection.css';

export const WEB_PREVIEW_NOTE = '웹 미리보기에서는 자료를 수집하지 않습니다. 설치된 NIVRA 앱에서 계정을 연결해 주세요.';

export function CollectionPanel({ runner }: { runner: CollectionRunner }) {
  const snapshot = useRunnerSnapshot(runner);
  const now = useTicker(snapshot.mode === 'complete', 15_000);
  const { status, mode } = snapshot;
  const available = runner.scope?.adapter.available ?? false;
  const line = panelStateLine(snapshot);
  const error = panelError(snapshot);
  const note = panelNote(status, now);
  const buttons = panelButtons(snapshot);
  const freshness = mode === 'complete' ? freshnessLine(status, now) : null;
  const complete = mode === 'complete';
  const reading = mode === 'reading';
  const needsLook = status.pendingDetails > 0 || status.heldRows > 0;

  return (
    <section className="collection-panel panel-section" aria-label="판매 자료 읽기">
      <header className="panel-head">
        <h3>판매 자료 읽기</h3>
        <span className="badge">읽기 전용</span>
      </header>
      <p className="hint">연결된 계정의 판매·보관 자료를 읽고 확인한 페이지를 저장합니다.</p>
      <p className="status-line">
        <strong>{line.state}</strong>
        {line.phase !== null ? <span>{line.phase}</span> : null}
        <span>{line.total}</span>
      </p>
      <p>{complete ? '읽은 자료를 장부에 저장했습니다' : '장부 저장 전 · 전체 읽기 미완료'}</p>
      {status.unresolvedRows > 0 ? (
        <p>{`KREAM이 상세를 주지 않은 거래 ${status.unresolvedRows}건은 금액·날짜를 알 수 없어 판매 합계에 넣지 않았습니다. 다음에 전체를 읽을 때 다시 시도합니다.`}</p>
      ) : null}
      {freshness !== null ? <p>{freshness}</p> : null}
      {status.reloginCount > 0 ? (
        <p>{`KREAM 로그인이 만료되어 저장된 계정으로 다시 로그인했습니다 · 최근 24시간 ${status.reloginCount}회 · 마지막 ${relativeSeconds(status.reloginAt, now)}`}</p>
      ) : null}
      {available ? null : <p className="notice">{WEB_PREVIEW_NOTE}</p>}
      <dl className="facts">
        <dt>저장한 페이지</dt>
        <dd>{`${status.pagesStored}페이지`}</dd>
        <dt>읽은 거래</dt>
        <dd>{`${status.normalizedRows}행`}</dd>
        <dt>현재 범주</dt>
        <dd>{status.category !== null ? CATEGORY_LABELS[status.category] : '아직 없음'}</dd>
        {needsLook ? (
          <>
            <dt>확인할 자료</dt>
            <dd>{`상세 ${status.pendingDetails}행 · 보류 ${status.heldRows}행`}</dd>
          </>
        ) : null}
      </dl>
      {note !== null ? <p className="hint">{note}</p> : null}
      {error !== null ? <ErrorBox>{error}</ErrorBox> : null}
      {reading ? (
        <p className="sr-only" role="status">
          {status.phase === 'cancelling' ? '중단 완료를 확인하고 있습니다.' : '자료 읽기가 진행 중입니다. 읽기 중단을 사용할 수 있습니다.'}
        </p>
      ) : null}
      <div className="panel-actions">
        {buttons.resume ? (
          <button type="button" className="button primary" disabled={buttons.busy} onClick={() => runner.resume()}>
            이어서 확인
          </button>
        ) : null}
        {buttons.start !== null ? (
          <button type="button" className="button" disabled={buttons.busy || !buttons.start.enabled || !available} onClick={() => runner.retry()}>
            {buttons.start.label}
          </button>
        ) : null}
        {buttons.cancel ? (
          <button type="button" className="button" disabled={buttons.busy} onClick={() => runner.cancel()}>
            읽기 중단
          </button>
        ) : null}
      </div>
      <details>
        <summary>읽기 범위와 이어받기 안내</summary>
        <p>한 구간에서 목록과 상세를 제한된 수만 읽습니다. 페이지 저장과 전체 수집 완료, 장부 저장은 서로 다른 단계입니다.</p>
        {complete ? <p>실물 재고의 완전성이나 실계정 검수 완료를 뜻하지 않습니다.</p> : null}
        <p>{`이번 구간 읽기 시도: 목록 ${status.listGets}회 · 상세 ${status.detailGets}회`}</p>
        {status.reportedTotal !== null ? (
          <p>{`현재 범주의 서버 보고값: ${status.reportedTotal}건. 의미가 미확인인 값으로 완료 비율을 계산하지 않습니다.`}</p>
        ) : null}
        {status.canResume && status.idleExpiresAt !== null ? <p>{`이어받기 기한: ${shortDateTime(status.idleExpiresAt, now)}`}</p> : null}
        <p>연결 해제나 계정 변경 뒤에는 이전 작업을 이어받을 수 없으며 새로 읽어 확인합니다.</p>
      </details>
    </section>
  );
}
