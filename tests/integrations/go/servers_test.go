// A test with a server of its own, which passes under the launcher, and one
// that reaches a host service, whose port the caller names, which fails.
package servers

import (
	"io"
	"net"
	"net/http"
	"net/http/httptest"
	"os"
	"testing"
)

func TestOwnServer(t *testing.T) {
	server := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		io.WriteString(w, "hello")
	}))
	defer server.Close()
	response, err := server.Client().Get(server.URL)
	if err != nil {
		t.Fatal(err)
	}
	defer response.Body.Close()
	body, err := io.ReadAll(response.Body)
	if err != nil || string(body) != "hello" {
		t.Fatalf("read %q, %v", body, err)
	}
}

func TestHostService(t *testing.T) {
	connection, err := net.Dial("tcp", net.JoinHostPort("127.0.0.1", os.Getenv("HOST_SERVICE_PORT")))
	if err != nil {
		t.Fatal(err)
	}
	connection.Close()
}
