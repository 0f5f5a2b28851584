import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FixtureStatus, InventoryAdapter } from './adapter';
import { FIXTURE_COUNT, FIXTURE_WORKSPACE, FixtureJobNotice, useFixtureJob } from './FixtureJob';

afterEach(cleanup);

// An adapter whose fixture job answers `statuses` in turn (the last one repeats);
// `cancelFixtures` makes the job report "cancelled" from then on.
function scriptedAdapter(statuses: FixtureStatus[]) {
  let asked = 0;
  let cancelled = false;
  const adapter = {
    startFixtures: vi.fn(async () => ({ jobId: 'job-1' })),
    fixtureStatus: vi.fn(async (): Promise<FixtureStatus> => {
      if (cancelled) return { phase: 'cancelled', completed: 0, total: FIXTURE_COUNT, inserted: 0 };
      return statuses[Math.min(asked++, statuses.length - 1)];
    }),
    cancelFixtures: vi.fn(async () => {
      cancelled = true;
    }),
  };
  return adapter as typeof adapter & InventoryAdapter;
}

function Harness({ adapter, onSettled }: { adapter: InventoryAdapter; onSettled?: () => void }) {
  const job = useFixtureJob(adapter, FIXTURE_WORKSPACE, onSettled);
  return (
    <>
      <button type="button" onClick={() => void job.start()}>
        시작
      </button>
      <FixtureJobNotice view={job.view} onCancel={() => void job.cancel()} onDismiss={job.dismiss} />
    </>
  );
}

const running = (completed: number): FixtureStatus => ({ phase: 'running', completed, total: FIXTURE_COUNT, inserted: 0 });

describe('the fixture job notice', () => {
  it.each([
    ['completed', { phase: 'completed', completed: 10_000, total: 10_000, inserted: 10_000 }, '합성 검수 자료 10,000건을 만들었습니다.'],
    ['failed with its message', { phase: 'failed', completed: 0, total: 10_000, inserted: 0, error: { code: 'STORAGE_ERROR', message: '디스크가 가득 찼습니다.' } }, '디스크가 가득 찼습니다.'],
    ['failed without a message', { phase: 'failed', completed: 0, total: 10_000, inserted: 0, error: null }, '작업을 완료하지 못했습니다.'],
  ] as const)('follows a running job to its end: %s', async (_name, end, text) => {
    const adapter = scriptedAdapter([running(0), running(4_000), end as FixtureStatus]);
    const settled = vi.fn();
    render(<Harness adapter={adapter} onSettled={settled} />);
    fireEvent.click(screen.getByRole('button', { name: '시작' }));
    await screen.findByText('합성 자료 준비 · 4,000 / 10,000');
    await screen.findByText(text);
    expect(adapter.startFixtures).toHaveBeenCalledWith(FIXTURE_WORKSPACE, FIXTURE_COUNT);
    expect(adapter.fixtureStatus).toHaveBeenCalledTimes(3);
    expect(settled).toHaveBeenCalledTimes(1);
    expect(screen.getByText(end.phase === 'failed' ? '작업 오류' : '합성 자료 저장 완료')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '안내 닫기' }));
    expect(screen.queryByText(text)).toBeNull();
  });

  it('cancels the running job once and reports that nothing was added', async () => {
    const adapter = scriptedAdapter([running(100)]);
    render(<Harness adapter={adapter} />);
    fireEvent.click(screen.getByRole('button', { name: '시작' }));
    await screen.findByText('합성 자료 준비 · 100 / 10,000');
    fireEvent.click(screen.getByRole('button', { name: '작업 취소' }));
    fireEvent.click(screen.getByRole('button', { name: '작업 취소' }));
    await screen.findByText('작업을 취소했습니다. 자료를 추가하지 않았습니다.');
    expect(adapter.cancelFixtures).toHaveBeenCalledTimes(1);
    expect(adapter.cancelFixtures).toHaveBeenCalledWith(FIXTURE_WORKSPACE, 'job-1');
  });

  it('a refused start shows the failure as the job error', async () => {
    const adapter = scriptedAdapter([running(0)]);
    adapter.startFixtures.mockRejectedValueOnce({ code: 'INVALID_WORKSPACE', message: '작업공간을 확인해 주세요.' });
    render(<Harness adapter={adapter} />);
    fireEvent.click(screen.getByRole('button', { name: '시작' }));
    await screen.findByText('작업 오류');
    expect(adapter.fixtureStatus).not.toHaveBeenCalled();
  });
});
