// Reply fixtures of the sales, holdings and ledger-view reads, written as the native
// side answers them. Each call returns a fresh value that a test may change.

export const HASH_A = 'a'.repeat(64);
export const HASH_B = 'b'.repeat(64);
export const HASH_C = 'c'.repeat(64);

export function amount(known: string, knownCount: number, unknown: number) {
  return { known, knownCount, unknown };
}

export function period(sellingCount: number, inventoryCount: number, salePrice: ReturnType<typeof amount>, payout: ReturnType<typeof amount>, confirmedProfit: ReturnType<typeof amount>) {
  return { sales: sellingCount + inventoryCount, sellingCount, inventoryCount, salePrice, payout, confirmedProfit };
}

export function saleRow(overrides: Record<string, unknown> = {}) {
  return {
    key: 'selling:1001',
    kind: 'selling',
    productName: '조던 1 레트로 하이',
    modelCode: 'DZ5485-612',
    option: '270',
    status: 'inspection_passed',
    reviewRequired: false,
    detailUnconfirmed: false,
    salePrice: '150000',
    fee: '15000',
    payout: '135000',
    shippingDeadline: null,
    expectedSettlementDate: null,
    orderNumber: 'A-1001',
    storageNumber: null,
    observedAt: '2025-10-02T10:00:00+09:00',
    soldDate: '2025-10-02',
    ...overrides,
  };
}

/**
 * A first page of three sales: two in the page's rows, one of them worth more than
 * 2^53 won, and one sale without a trade date counted only in the overall totals.
 */
export function salesReply(overrides: Record<string, unknown> = {}) {
  return {
    workspace: 'lab-main',
    authorityGeneration: 3,
    revision: 7,
    source: 'collectedKream',
    lastObservedAt: '2025-10-02T10:00:00.123Z',
    rows: [
      saleRow(),
      saleRow({ key: 'inventory:2001', kind: 'inventory', status: 'sale', salePrice: '9007199254740993', fee: null, payout: null, orderNumber: null, storageNumber: 'S-1' }),
    ],
    page: { offset: 0, limit: 25, total: 2 },
    totals: {
      total: period(2, 1, amount('9007199254840993', 2, 1), amount('9007199254830000', 2, 1), amount('-5000', 1, 2)),
      months: {
        '2025-09': period(1, 0, amount('100000', 1, 0), amount('90000', 1, 0), amount('-5000', 1, 0)),
        '2025-10': period(0, 1, amount('9007199254740993', 1, 0), amount('9007199254740000', 1, 0), amount('0', 0, 1)),
      },
      years: {
        '2025': period(1, 1, amount('9007199254840993', 2, 0), amount('9007199254830000', 2, 0), amount('-5000', 1, 1)),
      },
      unknownTradeDates: 1,
      excludedNeedsCheck: 0,
      excludedUnresolved: 0,
    },
    ledgerComplete: false,
    ledgerReady: false,
    collection: { workspace: 'lab-main', phase: 'complete', historyHold: false },
    collectionStateConsistent: true,
    ...overrides,
  };
}

export function holdingsRow(overrides: Record<string, unknown> = {}) {
  return {
    key: 'selling:5001',
    group: 'bidding',
    productName: '뉴발란스 993',
    modelCode: 'MR993GL',
    option: '265',
    price: '259000',
    status: 'bid',
    observedAt: '2025-10-01T09:00:00.5+09:00',
    askId: '5001',
    ...overrides,
  };
}

/** A snapshot with a normal ask, a storage ask, a stored item and a pending sale. */
export function holdingsReply(overrides: Record<string, unknown> = {}) {
  return {
    workspace: 'lab-main',
    authorityGeneration: 3,
    source: 'collectedKream',
    revision: 4,
    lastObservedAt: '2025-10-01T09:00:00Z',
    wholeSyncedAt: '2025-10-01T09:00:00Z',
    rows: [
      holdingsRow(),
      holdingsRow({ key: 'inventory:6001', askId: '6001', productId: '12345' }),
      holdingsRow({ key: 'inventory:6002', group: 'inStock', status: 'in_stock', askId: null, price: null, productId: null }),
      holdingsRow({ key: 'selling:5002', group: 'pending', status: 'inspecting', askId: null }),
    ],
    counts: { bidding: 2, inStock: 1, pending: 1 },
    goneRows: [holdingsRow({ key: 'selling:4001', askId: '4001' })],
    unconfirmedRows: [],
    ...overrides,
  };
}

export function ledgerScope(ownerHash = HASH_A, accountHash = HASH_B) {
  return { workspace: 'lab-main', ownerHash, accountHash };
}

export function legacyUnit(overrides: Record<string, unknown> = {}) {
  return {
    unitId: 'unit-1',
    productName: '아식스 젤-카야노 14',
    modelCode: '1201A019-107',
    size: '270',
    purchaseSource: '매장',
    purchaseDate: '2024-05-01',
    purchasePrice: 189000,
    productId: null,
    status: 'available',
    inspectionFailed: 0,
    createdAt: '2024-05-01T10:00:00+09:00',
    source: 'legacy',
    sourceKeyHash: null,
    deletedAt: null,
    ...overrides,
  };
}

export function legacySale(overrides: Record<string, unknown> = {}) {
  return {
    kind: 'selling',
    externalId: '9001',
    unitId: 'unit-1',
    status: 'sold',
    salePrice: 250000,
    saleDate: '2024-06-01',
    payout: 225000,
    settledDate: '2024-06-10T00:00:00Z',
    fee: 25000,
    ...overrides,
  };
}

function ledgerAmount(known: string, unknown: number) {
  return { known, unknown };
}

export function ledgerTotals(sellingCount: number, inventoryCount: number, revenue = '0') {
  return {
    purchases: 1,
    purchaseCost: ledgerAmount('189000', 0),
    sales: sellingCount + inventoryCount,
    sellingCount,
    inventoryCount,
    revenue: ledgerAmount(revenue, 0),
    payouts: ledgerAmount('225000', 0),
    fees: ledgerAmount('25000', 0),
    confirmedProfit: ledgerAmount('36000', 1),
  };
}

export function legacyDashboardReply(overrides: Record<string, unknown> = {}) {
  return {
    scope: ledgerScope(),
    summary: {
      tableCounts: {
        units: 1,
        externalRefs: 1,
        sales: 1,
        observations: 2,
        reviews: 0,
        marketStates: 1,
        candidates: 0,
        requests: 0,
        importRows: 0,
        restockRequests: 0,
        templateRows: 0,
      },
      // The ledger names only the statuses its units have.
      unitStatuses: { sold: 1 },
      purchaseCost: ledgerAmount('189000', 0),
      salePrice: ledgerAmount('250000', 0),
      payout: ledgerAmount('225000', 0),
      fee: ledgerAmount('25000', 0),
      orphanCount: 0,
      openReviewCount: 0,
      unknownSaleDates: 0,
      deletedUnits: 0,
      currentInventory: 0,
    },
    total: ledgerTotals(1, 0, '250000'),
    months: { '2024-06': ledgerTotals(1, 0, '250000') },
    years: { '2024': ledgerTotals(1, 0, '250000') },
    heldSales: 0,
    unknownTradeDates: 0,
    complete: false,
    notes: ['부분 집계입니다.'],
    ...overrides,
  };
}
