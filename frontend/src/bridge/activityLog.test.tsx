import { render, screen, within } from '@testing-library/react';
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { ActivityLog } from '../components/ActivityLog';
import { activityLines, appendActivity, resetActivity, subscribeActivity } from './activityLog';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Each test uses its own workspace, so the page-wide store needs no reset.
describe('appendActivity', () => {
  it('trims the oldest unkept line past 200, and the oldest line when all are kept', () => {
    appendActivity('trim', 1, 'inventory', 'ok', '첫 저장');
    appendActivity('trim', 1, 'inventory', 'error', '실패');
    appendActivity('trim', 1, 'inventory', 'info', '첫 안내');
    for (let i = 0; i < 197; i += 1) appendActivity('trim', 1, 'inventory', 'info', `안내 ${i}`);
    appendActivity('trim', 1, 'inventory', 'ok', '201번째');
    const lines = activityLines('trim', 1, 'inventory');
    expect(lines).toHaveLength(200);
    expect(lines.slice(0, 3).map((l) => l.text)).toEqual(['첫 저장', '실패', '안내 0']);

    for (let i = 0; i < 200; i += 1) appendActivity('kept', 1, 'inventory', 'info', `줄 ${i}`, 0, true);
    appendActivity('kept', 1, 'inventory', 'info', '마지막', 0, true);
    const kept = activityLines('kept', 1, 'inventory');
    expect(kept).toHaveLength(200);
    expect([kept[0].text, kept[199].text]).toEqual(['줄 1', '마지막']);
  });

  it('drops lines of an older generation and starts a new list for a newer one', () => {
    appendActivity('gen', 3, 'inventory', 'info', '세대 3');
    appendActivity('gen', 4, 'inventory', 'info', '세대 4');
    appendActivity('gen', 3, 'inventory', 'info', '늦게 온 세대 3');
    appendActivity('gen', 3, 'sales', 'info', '다른 화면의 세대 3');
    expect(activityLines('gen', 4, 'inventory').map((l) => l.text)).toEqual(['세대 4']);
    expect(activityLines('gen', 3, 'inventory')).toEqual([]);
    expect(activityLines('gen', 3, 'sales')).toEqual([]);
  });

  it('masks text, numbers lines upward and keeps ok and error lines by default', () => {
    appendActivity('mask', 1, 's', 'info', 'token=abc 로그인');
    appendActivity('mask', 1, 's', 'error', '실패', 1234);
    const [first, second] = activityLines('mask', 1, 's');
    expect(first.text).toBe('token=[가림] 로그인');
    expect([first.keep, second.keep, second.at]).toEqual([false, true, 1234]);
    expect(second.id).toBeGreaterThan(first.id);
  });
});

describe('resetActivity', () => {
  it('deletes other generations, raises the highest one, and notifies only on a change', () => {
    let notified = 0;
    const stop = subscribeActivity(() => (notified += 1));
    appendActivity('reset', 1, 'a', 'info', '세대 1');
    appendActivity('reset', 2, 'b', 'info', '세대 2');
    notified = 0;
    resetActivity('reset', null);
    expect(notified).toBe(0);
    resetActivity('reset', 2);
    expect(notified).toBe(1);
    expect(activityLines('reset', 1, 'a')).toEqual([]);
    expect(activityLines('reset', 2, 'b')).toHaveLength(1);
    resetActivity('reset', 2);
    expect(notified).toBe(1);
    resetActivity('reset', 5);
    appendActivity('reset', 4, 'b', 'info', '늦은 줄');
    expect(activityLines('reset', 4, 'b')).toEqual([]);
    stop();
  });
});

describe('ActivityLog', () => {
  it('shows the empty text, then the lines as a list labelled by its title', () => {
    render(<ActivityLog workspace="view" generation={1} screen="inventory" title="작업 기록" emptyText="아직 기록이 없습니다." />);
    expect(screen.getByRole('heading', { name: '작업 기록' })).toBeTruthy();
    expect(screen.getByText('아직 기록이 없습니다.')).toBeTruthy();

    const at = new Date(2025, 0, 2, 9, 5, 7).getTime();
    act(() => {
      appendActivity('view', 1, 'inventory', 'ok', '재고 1건을 저장했습니다.', at);
      appendActivity('view', 1, 'inventory', 'error', 'password: secret 저장 실패', at);
    });
    const list = screen.getByRole('list', { name: '시간순 작업 기록' });
    const items = within(list).getAllByRole('listitem');
    expect(items.map((item) => item.textContent)).toEqual([
      '09:05재고 1건을 저장했습니다.',
      '09:05password=[가림] 저장 실패',
    ]);
    expect(items.map((item) => item.dataset.tone)).toEqual(['ok', 'error']);
    expect(items[0].querySelector('time')?.getAttribute('title')).toBe('2025년 1월 2일 오전 9:05:07');
    expect(screen.queryByText('아직 기록이 없습니다.')).toBeNull();
    act(() => appendActivity('view', 1, 'inventory', 'info', '자정', new Date(2025, 0, 2, 0, 0, 0).getTime()));
    const midnight = within(list).getByText('자정').parentElement?.querySelector('time');
    expect([midnight?.textContent, midnight?.getAttribute('title')]).toEqual(['00:00', '2025년 1월 2일 오전 12:00:00']);
  });
});
