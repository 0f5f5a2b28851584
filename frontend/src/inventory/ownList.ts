// Reading the seller's whole own inventory in pages of 1,000, at one consistent store
// revision where possible: a page of another revision restarts the walk (at most twice),
// and the in-stock and archived lists are read again while they disagree (at most twice
// more). What could not be read is reported as a shortfall instead of hidden.
import type { InventoryAdapter } from './adapter';
import type { InventoryItem } from './model';

export const OWN_PAGE_SIZE = 1000;
const WALK_RESTARTS = 2;
const PAIR_REREADS = 2;

export interface ListRead {
  items: InventoryItem[];
  total: number;
  revision: number;
  missing: number;
  mixed: boolean;
}

export interface OwnInventory {
  /** In-stock items followed by archived ones. */
  items: InventoryItem[];
  /** 0 when complete, the rows not read, or -1 when no consistent revision was reached. */
  shortfall: number;
  revision: number;
}

/** Progress of a read: the rows read so far of this list, its total, and the page number (from 0). */
export type PageListener = (status: string, items: readonly InventoryItem[], total: number, page: number) => void;

/** Reads one status list to its end (see the module comment). `stale` stops it early. */
export async function readOneList(
  adapter: InventoryAdapter,
  workspace: string,
  status: string,
  onPage?: PageListener,
  stale: () => boolean = () => false,
): Promise<ListRead> {
  let restarts = 0;
  let mixed = false;
  for (;;) {
    const byId = new Map<string, InventoryItem>();
    let revision: number | undefined;
    let total = 0;
    let offset = 0;
    let restart = false;
    for (let page = 0; !stale(); page += 1) {
      const reply = await adapter.list(workspace, '', status, offset, OWN_PAGE_SIZE);
      if (revision !== undefined && reply.revision !== revision) {
        if (restarts < WALK_RESTARTS) {
          restarts += 1;
          restart = true;
          break;
        }
        mixed = true;
      }
      revision = reply.revision;
      total = reply.total;
      for (const item of reply.items) if (!byId.has(item.id)) byId.set(item.id, item);
      onPage?.(status, [...byId.values()], total, page);
      if (reply.items.length === 0) break;
      offset += reply.items.length;
      if (offset >= total) break;
    }
    if (restart) continue;
    const items = [...byId.values()];
    return { items, total, revision: revision ?? 0, missing: Math.max(0, total - items.length), mixed };
  }
}

/** Reads in-stock then archived items, again while the two disagree. */
export async function loadOwnInventory(
  adapter: InventoryAdapter,
  workspace: string,
  onPage?: PageListener,
  stale: () => boolean = () => false,
): Promise<OwnInventory> {
  let inStock = await readOneList(adapter, workspace, 'in_stock', onPage, stale);
  let archived = await readOneList(adapter, workspace, 'archived', onPage, stale);
  const consistent = () => !inStock.mixed && !archived.mixed && inStock.revision === archived.revision;
  for (let reread = 0; reread < PAIR_REREADS && !consistent() && !stale(); reread += 1) {
    inStock = await readOneList(adapter, workspace, 'in_stock', onPage, stale);
    archived = await readOneList(adapter, workspace, 'archived', onPage, stale);
  }
  return {
    items: [...inStock.items, ...archived.items],
    shortfall: consistent() ? inStock.missing + archived.missing : -1,
    revision: inStock.revision,
  };
}
