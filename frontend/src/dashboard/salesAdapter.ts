// The sales adapter of one workspace and sign-in generation: `sales_overview` through
// the list-read gate, its reply checked strictly, every failure turned into a code of
// the sales message table. Reads are serialised: a read equal to the one in flight
// shares its result, a different one waits for it to settle first.
import { invokeBusyRetry, nativeAvailable } from '../bridge/commandBridge';
import { ownErrorCode } from '../bridge/errorValue';
import type { ErrorValue } from '../bridge/nativeShell';
import { isCount } from '../bridge/replyCheck';
import { basicCollectionCheck, checkSalesOverview, type CollectionCheck, type SalesOverview } from './salesReply';

/** The texts of the sales failures; any other code shows the SALES_INTERNAL text. */
export const SALES_MESSAGES: Readonly<Record<string, string>> = {
  SALES_UNAVAILABLE: '판매 자료는 설치된 NIVRA 앱에서 확인할 수 있습니다.',
  SALES_INVALID_RESPONSE: '판매 자료를 안전하게 확인하지 못했습니다. 다시 확인해 주세요.',
  SALES_INVALID_INPUT: '조회 범위를 확인하지 못했습니다. 처음부터 다시 확인해 주세요.',
  REVISION_CONFLICT: '저장 자료가 바뀌었습니다. 처음부터 다시 확인합니다.',
  SALES_INTERNAL: '저장된 판매 자료를 읽지 못했습니다. 다시 확인해 주세요.',
  AUTH_REQUIRED: '회원과 KREAM 계정 연결을 다시 확인해 주세요.',
  SCOPE_MISMATCH: '연결된 계정이나 작업공간이 바뀌었습니다. 다시 확인해 주세요.',
  WORK_BUSY: '다른 조회가 진행 중입니다. 잠시 뒤 다시 확인해 주세요.',
  INVALID_SCHEMA: '저장 자료의 형식을 확인해야 합니다. 화면 위쪽의 수집 상태를 확인해 주세요.',
};

/** The text of a sales failure. */
export function salesMessage(error: unknown): string {
  const code = ownErrorCode(error);
  return SALES_MESSAGES[code !== undefined && Object.hasOwn(SALES_MESSAGES, code) ? code : 'SALES_INTERNAL'];
}

export interface SalesAdapter {
  readonly workspace: string;
  readonly generation: number;
  /** True only inside the desktop shell. */
  readonly available: boolean;
  /** One page of the overview; a non-zero offset needs the revision of the first page. */
  read(offset: number, limit: number, expectedRevision: number | null): Promise<SalesOverview>;
  /** Follows the screen's authorisation; reads fail AUTH_REQUIRED while it is false. */
  setAuthorised(authorised: boolean): void;
}

export interface SalesAdapterOptions {
  native?: boolean;
  /** The collection runner's status check; a lenient stand-in by default. */
  collectionCheck?: CollectionCheck;
}

const failure = (code: string): ErrorValue => ({ code });

export function createSalesAdapter(workspace: string, generation: number, options: SalesAdapterOptions = {}): SalesAdapter {
  const available = options.native ?? nativeAvailable();
  const collectionCheck = options.collectionCheck ?? basicCollectionCheck;
  let authorised = true;
  let flight: { key: string; promise: Promise<SalesOverview> } | null = null;

  async function send(offset: number, limit: number, expectedRevision: number | null): Promise<SalesOverview> {
    let reply: unknown;
    try {
      reply = await invokeBusyRetry('sales_overview', { payload: { workspace, offset, limit, expectedRevision } });
    } catch (error) {
      const code = ownErrorCode(error);
      throw failure(code !== undefined && Object.hasOwn(SALES_MESSAGES, code) ? code : 'SALES_INTERNAL');
    }
    const invalid = (): never => {
      throw failure('SALES_INVALID_RESPONSE');
    };
    return checkSalesOverview(reply, { workspace, authorityGeneration: generation, offset, limit, expectedRevision }, collectionCheck, invalid);
  }

  async function read(offset: number, limit: number, expectedRevision: number | null): Promise<SalesOverview> {
    if (!available) throw failure('SALES_UNAVAILABLE');
    if (!isCount(offset, 100_000) || !isCount(limit, 100) || limit < 1 || (expectedRevision !== null && !isCount(expectedRevision)) || (offset > 0 && expectedRevision === null)) {
      throw failure('SALES_INVALID_INPUT');
    }
    if (!authorised) throw failure('AUTH_REQUIRED');
    const key = `${offset}:${limit}:${expectedRevision ?? ''}`;
    while (flight) {
      if (flight.key === key) return flight.promise;
      await flight.promise.catch(() => undefined);
      if (!authorised) throw failure('AUTH_REQUIRED');
    }
    const promise = send(offset, limit, expectedRevision);
    const own = { key, promise };
    flight = own;
    const settle = () => {
      if (flight === own) flight = null;
    };
    promise.then(settle, settle);
    return promise;
  }

  return {
    workspace,
    generation,
    available,
    read,
    setAuthorised(flag) {
      authorised = flag;
      if (!flag) flight = null;
    },
  };
}
