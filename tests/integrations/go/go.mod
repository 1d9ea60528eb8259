module zoq-nonetwork.example/servers

go 1.19
