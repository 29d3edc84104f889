import { Navigate, Route, Routes } from "react-router";
import ClientIdentPage from "./pages/ClientIdentPage";

export default function App() {
  return (
    <Routes>
      <Route path="/" element={<ClientIdentPage />} />
      <Route path="/login" element={<ClientIdentPage />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
