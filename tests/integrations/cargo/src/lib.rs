//! A test with a server of its own, which passes under the launcher, and one
//! that reaches a host service, whose port the caller names, which fails.

#[cfg(test)]
mod tests {
    use std::io::{Read, Write};
    use std::net::{TcpListener, TcpStream};
    use std::thread;

    #[test]
    fn own_server() {
        let listener = TcpListener::bind("127.0.0.1:0").unwrap();
        let address = listener.local_addr().unwrap();
        let server = thread::spawn(move || {
            let (mut connection, _) = listener.accept().unwrap();
            connection.write_all(b"hello").unwrap();
        });
        let mut reply = String::new();
        TcpStream::connect(address)
            .unwrap()
            .read_to_string(&mut reply)
            .unwrap();
        server.join().unwrap();
        assert_eq!(reply, "hello");
    }

    #[test]
    fn host_service() {
        let port = std::env::var("HOST_SERVICE_PORT").unwrap();
        TcpStream::connect(("127.0.0.1", port.parse::<u16>().unwrap())).unwrap();
    }
}
