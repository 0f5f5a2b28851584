// The performance-check data job of the lab-stress workspace: starts the native
// fixture job, follows it until it ends and shows where it stands. Only that
// workspace offers the control; every other workspace never sees it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import type { InventoryAdapter } from './adapter';

/** The workspace whose inventory is synthetic test data. */
export const FIXTURE_WORKSPACE = 'lab-stress';
/** How many items one job makes. */
export const FIXTURE_COUNT = 10_000;
/** The wait between one status reply and the next question while the job runs. */
export const FIXTURE_POLL_MS = 150;

export type FixtureJobView =
  | { phase: 'idle' }
  | { phase: 'running'; jobId: string | null; completed: number; total: number; cancelling: boolean }
  | { phase: 'completed'; inserted: number }
  | { phase: 'cancelled' }
  | { phase: 'failed'; message: string };

/**
 * The job's state and its two actions. `onSettled` runs once when a job has ended
 * (the screen reloads its lists then). A new workspace or adapter forgets the job.
 */
export function useFixtureJob(adapter: InventoryAdapter, workspace: string, onSettled?: () => void) {
  const [view, setView] = useState<FixtureJobView>({ phase: 'idle' });
  const run = useRef(0);
  const settled = useRef(onSettled);
  settled.current = onSettled;

  useEffect(() => {
    run.current += 1;
    setView({ phase: 'idle' });
    return () => {
      run.current += 1;
    };
  }, [adapter, workspace]);

  const start = useCallback(async () => {
    const mine = ++run.current;
    const current = () => run.current === mine;
    setView({ phase: 'running', jobId: null, completed: 0, total: FIXTURE_COUNT, cancelling: false });
    try {
      const { jobId } = await adapter.startFixtures(workspace, FIXTURE_COUNT);
      if (!current()) return;
      setView((was) => (was.phase === 'running' ? { ...was, jobId } : was));
      for (;;) {
        const status = await adapter.fixtureStatus(workspace, jobId);
        if (!current()) return;
        if (status.phase === 'running') {
          setView((was) =>
            was.phase === 'running' ? { ...was, completed: status.completed, total: status.total } : was,
          );
          await new Promise((done) => setTimeout(done, FIXTURE_POLL_MS));
          if (!current()) return;
          continue;
        }
        if (status.phase === 'completed') setView({ phase: 'completed', inserted: status.inserted });
        else if (status.phase === 'cancelled') setView({ phase: 'cancelled' });
        else setView({ phase: 'failed', message: status.error?.message || '작업을 완료하지 못했습니다.' });
        break;
      }
    } catch (failure) {
      if (!current()) return;
      setView({ phase: 'failed', message: genericErrorMessage(failure) });
    }
    settled.current?.();
  }, [adapter, workspace]);

  const cancel = useCallback(async () => {
    if (view.phase !== 'running' || view.jobId === null || view.cancelling) return;
    setView({ ...view, cancelling: true });
    try {
      await adapter.cancelFixtures(workspace, view.jobId);
    } catch {
      // The status the job reports next says whether the cancel took.
    }
  }, [adapter, workspace, view]);

  const dismiss = useCallback(() => setView((was) => (was.phase === 'running' ? was : { phase: 'idle' })), []);

  return { view, start, cancel, dismiss };
}

/** Where the job stands: progress with its cancel button, then how it ended. */
export function FixtureJobNotice({
  view,
  onCancel,
  onDismiss,
}: {
  view: FixtureJobView;
  onCancel: () => void;
  onDismiss: () => void;
}) {
  if (view.phase === 'idle') return null;
  if (view.phase === 'running') {
    return (
      <div className="fixture-job" role="status">
        <span>{`합성 자료 준비 · ${view.completed.toLocaleString('ko-KR')} / ${view.total.toLocaleString('ko-KR')}`}</span>
        <button type="button" onClick={onCancel} disabled={view.jobId === null || view.cancelling}>
          작업 취소
        </button>
      </div>
    );
  }
  let title = '합성 자료 저장 완료';
  let text = '';
  if (view.phase === 'completed') text = `합성 검수 자료 ${view.inserted.toLocaleString('ko-KR')}건을 만들었습니다.`;
  else if (view.phase === 'cancelled') text = '작업을 취소했습니다. 자료를 추가하지 않았습니다.';
  else {
    title = '작업 오류';
    text = view.message;
  }
  return (
    <div className="fixture-job" role={view.phase === 'failed' ? 'alert' : 'status'}>
      <strong>{title}</strong> <span>{text}</span>
      <button type="button" onClick={onDismiss} aria-label="안내 닫기">
        ×
      </button>
    </div>
  );
}
