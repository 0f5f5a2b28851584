import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FilterPills } from './FilterPills';
import { StatusLine } from './StatusLine';
import { Toolbar } from './Toolbar';

afterEach(cleanup);

describe('shared page parts', () => {
  it('filter pills press one option and group counts in Korean style', () => {
    const onChange = vi.fn();
    render(
      <FilterPills
        label="상태"
        value="all"
        onChange={onChange}
        options={[
          { value: 'all', label: '전체', count: 12345 },
          { value: 'sold', label: '판매' },
        ]}
      />,
    );
    const group = screen.getByRole('group', { name: '상태' });
    const all = within(group).getByRole('button', { name: /전체/ });
    expect(all.getAttribute('aria-pressed')).toBe('true');
    expect(all.textContent).toBe('전체12,345');
    fireEvent.click(within(group).getByRole('button', { name: '판매' }));
    expect(onChange).toHaveBeenCalledWith('sold');
  });

  it('the toolbar search is labelled by its placeholder and clears', () => {
    const onChange = vi.fn();
    render(<Toolbar search={{ value: 'nike', placeholder: '재고 검색', onChange, shortcutTarget: true }} />);
    const box = screen.getByRole('searchbox', { name: '재고 검색' });
    expect(box.hasAttribute('data-inventory-search')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '검색 지우기' }));
    expect(onChange).toHaveBeenCalledWith('');
  });

  it('the status line joins parts and marks its refresh busy', () => {
    render(<StatusLine parts={['오늘', '12개']} onRefresh={() => {}} refreshing />);
    const refresh = screen.getByRole('button', { name: '새로 읽기' });
    expect(refresh.getAttribute('aria-busy')).toBe('true');
    expect((refresh as HTMLButtonElement).disabled).toBe(true);
    expect(refresh.parentElement!.textContent).toContain('오늘·12개');
  });
});
