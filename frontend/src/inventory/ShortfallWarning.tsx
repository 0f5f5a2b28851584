// The warning that the own inventory list was not read to its end, with "다시 읽기";
// shown on the inventory screen and on the dashboard.

export function ShortfallWarning({ shortfall, onReload }: { shortfall: number; onReload: () => void }) {
  if (shortfall === 0) return null;
  return (
    <div className="warning" role="alert">
      {shortfall > 0
        ? `직접 등록 재고 ${shortfall.toLocaleString('ko-KR')}건을 읽지 못해 목록에서 빠져 있습니다.`
        : '직접 등록 재고를 끝까지 읽지 못해 목록이 일부만 보일 수 있습니다.'}{' '}
      <button type="button" onClick={onReload}>
        다시 읽기
      </button>
    </div>
  );
}
