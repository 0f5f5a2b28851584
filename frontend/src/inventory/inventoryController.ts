// The state of the inventory screens of one workspace and sign-in generation: start-up,
// the pending saves, the own list and summary, the notice line and this run's activity.
// One controller per workspace and generation is shared by the inventory screen, the
// pending-saves banner, the recovery panel and the activity screen; a new workspace or
// generation gets a fresh one, so nothing of the old one is shown again. Results that
// arrive for a controller that was replaced are dropped.
import { useSyncExternalStore } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import { createInventoryAdapter, type InventoryAdapter } from './adapter';
import { registerBatch } from './batchRegistration';
import { OUTBOX_CHANGE_EVENT } from './localOutbox';
import { EMPTY_SUMMARY, type InventoryInput, type InventoryItem, type InventorySummary, type OutboxEntry } from './model';
import { loadOwnInventory, OWN_PAGE_SIZE } from './ownList';

export const ACTIVITY_LIMIT = 100;

export interface ActivityEntry {
  id: number;
  at: number;
  text: string;
}

type ErrorSource = 'bootstrap' | 'pending' | 'list' | 'summary';

export interface InventoryView {
  ready: boolean;
  pending: readonly OutboxEntry[];
  items: readonly InventoryItem[];
  listLoaded: boolean;
  loading: boolean;
  /** "직접 등록 재고를 읽는 중 · …" while a long list loads, else ''. */
  loadingLine: string;
  shortfall: number;
  summary: InventorySummary;
  errors: Partial<Record<ErrorSource, string>>;
  notice: string;
  activity: readonly ActivityEntry[];
}

const INITIAL: InventoryView = {
  ready: false,
  pending: [],
  items: [],
  listLoaded: false,
  loading: false,
  loadingLine: '',
  shortfall: 0,
  summary: EMPTY_SUMMARY,
  errors: {},
  notice: '',
  activity: [],
};

let nextActivityId = 1;

export class InventoryController {
  readonly adapter: InventoryAdapter;
  readonly workspace: string;
  private view: InventoryView = INITIAL;
  private readonly listeners = new Set<() => void>();
  private started = false;
  private recovered = false;
  private loadRun = 0;
  private pendingRun = 0;
  private disposed = false;
  private detachEvents: (() => void) | null = null;

  constructor(adapter: InventoryAdapter, workspace: string) {
    this.adapter = adapter;
    this.workspace = workspace;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    this.attachEvents();
    return () => {
      this.listeners.delete(listener);
    };
  };

  snapshot = (): InventoryView => this.view;

  private set(patch: Partial<InventoryView>): void {
    if (this.disposed) return;
    this.view = { ...this.view, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private setError(source: ErrorSource, message: string | undefined): void {
    const errors = { ...this.view.errors };
    if (message === undefined) delete errors[source];
    else errors[source] = message;
    this.set({ errors });
  }

  private attachEvents(): void {
    if (this.detachEvents || typeof window === 'undefined') return;
    const reread = () => void this.readPending();
    window.addEventListener(OUTBOX_CHANGE_EVENT, reread);
    window.addEventListener('storage', reread);
    this.detachEvents = () => {
      window.removeEventListener(OUTBOX_CHANGE_EVENT, reread);
      window.removeEventListener('storage', reread);
    };
  }

  /** Stops every update (the workspace or the sign-in changed). */
  dispose(): void {
    this.disposed = true;
    this.detachEvents?.();
    this.detachEvents = null;
  }

  /** Runs start-up once: bootstrap, then pending saves, recovery, list and summary. */
  start(): void {
    if (this.started) return;
    this.started = true;
    void this.boot();
  }

  private async boot(): Promise<void> {
    try {
      await this.adapter.bootstrap();
    } catch (error) {
      this.setError('bootstrap', genericErrorMessage(error));
      return;
    }
    if (this.disposed) return;
    this.setError('bootstrap', undefined);
    this.set({ ready: true });
    await this.readPending();
    await this.recover();
    await this.reload();
  }

  /** "다시 확인": repeats start-up when it failed, else reloads. */
  retry(): void {
    if (!this.view.ready) {
      this.started = false;
      this.start();
      return;
    }
    void this.readPending();
    void this.reload();
  }

  async readPending(): Promise<void> {
    if (!this.view.ready) return;
    const run = ++this.pendingRun;
    try {
      const pending = await this.adapter.pending(this.workspace);
      if (run !== this.pendingRun) return;
      this.set({ pending });
      this.setError('pending', undefined);
    } catch (error) {
      if (run === this.pendingRun) this.setError('pending', genericErrorMessage(error));
    }
  }

  private async recover(): Promise<void> {
    if (this.recovered) return;
    this.recovered = true;
    try {
      const { recovered, pending } = await this.adapter.recover(this.workspace);
      this.set({ pending });
      if (recovered > 0) this.succeed(`이전 저장 요청 ${recovered}건의 완료를 확인했습니다.`, false);
    } catch (error) {
      this.setError('pending', genericErrorMessage(error));
    }
  }

  /** Reads the own list and the summary again; a newer reload drops older results. */
  async reload(): Promise<void> {
    if (!this.view.ready) return;
    const run = ++this.loadRun;
    const stale = () => run !== this.loadRun || this.disposed;
    this.set({ loading: true });
    const summary = this.adapter.summary(this.workspace).then(
      (value) => {
        if (stale()) return;
        this.set({ summary: value });
        this.setError('summary', undefined);
      },
      (error: unknown) => {
        if (!stale()) this.setError('summary', genericErrorMessage(error));
      },
    );
    let emptyOnScreen = this.view.items.length === 0;
    try {
      const result = await loadOwnInventory(
        this.adapter,
        this.workspace,
        (status, items, total, page) => {
          if (stale()) return;
          const expected = status === 'in_stock' ? total : 0;
          this.set({ loadingLine: expected > OWN_PAGE_SIZE ? `직접 등록 재고를 읽는 중 · ${items.length.toLocaleString('ko-KR')} / ${total.toLocaleString('ko-KR')}건` : '' });
          if (status === 'in_stock' && emptyOnScreen && (page === 0 || page % 8 === 0)) {
            if (items.length > 0) this.set({ items: [...items] });
            else emptyOnScreen = true;
          }
        },
        stale,
      );
      if (stale()) return;
      this.set({ items: result.items, shortfall: result.shortfall, listLoaded: true, loading: false, loadingLine: '' });
      this.setError('list', undefined);
    } catch (error) {
      if (!stale()) {
        this.set({ loading: false, loadingLine: '' });
        this.setError('list', genericErrorMessage(error));
      }
    }
    await summary;
  }

  /** Records a success: the notice line, the activity log and (unless told not to) a reload. */
  succeed(message: string, reload = true): void {
    const entry: ActivityEntry = { id: nextActivityId++, at: Date.now(), text: message };
    this.set({ notice: message, activity: [entry, ...this.view.activity].slice(0, ACTIVITY_LIMIT) });
    if (reload) void this.reload();
  }

  closeNotice(): void {
    this.set({ notice: '' });
  }

  async create(input: InventoryInput): Promise<InventoryItem> {
    const item = await this.adapter.create(this.workspace, input);
    this.succeed('재고를 등록했습니다.');
    return item;
  }

  /** Stores many sizes of one product as one batch; its message becomes the notice. */
  async registerBatch(inputs: readonly InventoryInput[]): Promise<void> {
    this.succeed(await registerBatch(this.adapter, this.workspace, inputs));
  }

  async update(item: InventoryItem, input: InventoryInput): Promise<InventoryItem> {
    const stored = await this.adapter.update(this.workspace, item, input);
    this.succeed('변경을 저장했습니다.');
    return stored;
  }

  async archive(item: InventoryItem): Promise<InventoryItem> {
    const stored = await this.adapter.archive(this.workspace, item);
    this.succeed(`${stored.name}을 정리함으로 옮겼습니다. 자료는 삭제하지 않았습니다.`);
    return stored;
  }

  async restore(item: InventoryItem): Promise<InventoryItem> {
    const stored = await this.adapter.restore(this.workspace, item);
    this.succeed(`${stored.name}을 정리함에서 보유 재고로 되돌렸습니다.`);
    return stored;
  }

  async retryEntry(entry: OutboxEntry): Promise<void> {
    await this.adapter.retry(entry);
    this.succeed('이전 저장 요청의 결과를 확인했습니다.');
  }
}

const controllers = new Map<string, InventoryController>();
let sharedAdapter: InventoryAdapter | null = null;

/** The page's inventory adapter, made on first use (it reads the shell's presence flag then). */
export function inventoryAdapter(): InventoryAdapter {
  sharedAdapter ??= createInventoryAdapter();
  return sharedAdapter;
}

/**
 * The controller of a workspace and generation. Asking for another pair disposes of the
 * controllers of the same workspace under older pairs, so their late results are dropped.
 */
export function inventoryController(workspace: string, generation: number | null, adapter?: InventoryAdapter): InventoryController {
  const key = `${workspace}\u0000${generation ?? ''}`;
  let controller = controllers.get(key);
  if (!controller || (adapter && controller.adapter !== adapter)) {
    for (const [other, old] of controllers) {
      if (other.startsWith(`${workspace}\u0000`)) {
        old.dispose();
        controllers.delete(other);
      }
    }
    controller = new InventoryController(adapter ?? inventoryAdapter(), workspace);
    controllers.set(key, controller);
  }
  return controller;
}

/** Forgets every controller and the shared adapter (tests and sign-out). */
export function resetInventoryControllers(): void {
  for (const controller of controllers.values()) controller.dispose();
  controllers.clear();
  sharedAdapter = null;
}

/** The controller's current view, re-rendering on every change. */
export function useInventoryView(controller: InventoryController): InventoryView {
  return useSyncExternalStore(controller.subscribe, controller.snapshot, controller.snapshot);
}
