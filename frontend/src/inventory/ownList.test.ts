import { describe, expect, it } from 'vitest';
import type { InventoryAdapter } from './adapter';
import type { InventoryItem, ListPage } from './model';
import { loadOwnInventory } from './ownList';

function items(status: string, n: number): InventoryItem[] {
  return Array.from({ length: n }, (_, i) => ({ id: `${status}-${i}`, status }) as InventoryItem);
}

// An adapter whose list answers from fixed lists, with a revision chosen per call.
function listing(lists: Record<string, InventoryItem[]>, revisionOf: (call: number) => number, totalExtra = 0) {
  const calls: Array<[string, number]> = [];
  const adapter = {
    list: async (_w: string, _q: string, status: string, offset: number, limit: number): Promise<ListPage> => {
      calls.push([status, offset]);
      const all = lists[status];
      return { items: all.slice(offset, offset + limit), total: all.length + totalExtra, revision: revisionOf(calls.length) };
    },
  } as unknown as InventoryAdapter;
  return { adapter, calls };
}

describe('reading the own inventory', () => {
  it('walks pages of 1,000 and shows in-stock before archived', async () => {
    const { adapter, calls } = listing({ in_stock: items('in_stock', 2500), archived: items('archived', 3) }, () => 5);
    const result = await loadOwnInventory(adapter, 'lab-main');
    expect(calls).toEqual([['in_stock', 0], ['in_stock', 1000], ['in_stock', 2000], ['archived', 0]]);
    expect(result.items).toHaveLength(2503);
    expect(result.items[2500].status).toBe('archived');
    expect(result.shortfall).toBe(0);
  });

  it('restarts a walk whose revision changes and then reads consistently', async () => {
    const { adapter, calls } = listing({ in_stock: items('in_stock', 1500), archived: [] }, (n) => (n === 1 ? 1 : 2));
    const result = await loadOwnInventory(adapter, 'lab-main');
    expect(calls.slice(0, 4)).toEqual([['in_stock', 0], ['in_stock', 1000], ['in_stock', 0], ['in_stock', 1000]]);
    expect(result.shortfall).toBe(0);
  });

  it('ends with shortfall -1 when every page has another revision', async () => {
    const { adapter, calls } = listing({ in_stock: items('in_stock', 2000), archived: items('archived', 10) }, (n) => n);
    const result = await loadOwnInventory(adapter, 'lab-main');
    expect(result.shortfall).toBe(-1);
    // Three rounds of both lists; each in-stock read is two restarts plus a full walk.
    expect(calls.filter(([s, o]) => s === 'archived' && o === 0)).toHaveLength(3);
    expect(calls.filter(([s]) => s === 'in_stock')).toHaveLength(3 * (2 + 2 + 2));
  });

  it('counts rows that a short page left out', async () => {
    const { adapter } = listing({ in_stock: items('in_stock', 10), archived: [] }, () => 1, 4);
    expect((await loadOwnInventory(adapter, 'lab-main')).shortfall).toBe(8);
  });
});
