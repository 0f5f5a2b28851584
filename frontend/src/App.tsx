export function App() {
  return (
    <main className="placeholder">
      <h1>NIVRA Stoneleaf</h1>
      <p>KREAM 판매자를 위한 재고·판매 관리 프로그램을 준비하고 있습니다.</p>
    </main>
  );
}
